/* Reads hlog's JSON lines as Fluent Bit's json parser does: each line tokenised by jsmn, the
 * tokeniser Fluent Bit packs JSON with, built strict and with parent links as Fluent Bit
 * builds it; then the Time_Key's value read with the Time_Format, its %L the fraction, which
 * Fluent Bit reads apart from the rest of the format. Prints each record as one JSON object:
 * its keys and values as they came, and "epoch", the time in microseconds since 1970; a line
 * jsmn refuses comes out as {"unparsed": true}.
 *   fluent_bit TIME_KEY TIME_FORMAT < LOG */
#define _GNU_SOURCE
#define JSMN_STRICT
#define JSMN_PARENT_LINKS
#include <jsmn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The time `text` stands for by `format`, in microseconds; 0 and *ok 0 if it does not read. */
static long long read_time(const char *text, const char *format, int *ok) {
    char head[256];
    const char *frac = strstr(format, "%L");
    size_t head_size = frac ? (size_t)(frac - format) : strlen(format);
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    memcpy(head, format, head_size);
    head[head_size] = '\0';
    const char *at = strptime(text, head, &tm);
    long long micros = 0;
    *ok = 0;
    if (at == NULL) {
        return 0;
    }
    if (frac) {
        long long scale = 100000;
        while (*at >= '0' && *at <= '9') {
            micros += (*at++ - '0') * scale;
            scale /= 10;
        }
        at = strptime(at, frac + 2, &tm);
        if (at == NULL) {
            return 0;
        }
    }
    *ok = *at == '\0';
    long gmtoff = tm.tm_gmtoff;
    return ((long long)timegm(&tm) - gmtoff) * 1000000 + micros;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        return 2;
    }
    size_t capacity = 1 << 22;
    char *line = malloc(capacity);
    size_t token_capacity = 1 << 16;
    jsmntok_t *tokens = malloc(token_capacity * sizeof *tokens);
    while (fgets(line, (int)capacity, stdin) != NULL) {
        size_t size = strlen(line);
        if (size > 0 && line[size - 1] == '\n') {
            line[--size] = '\0';
        }
        jsmn_parser parser;
        jsmn_init(&parser);
        int count = jsmn_parse(&parser, line, size, tokens, (unsigned)token_capacity);
        if (count < 1 || tokens[0].type != JSMN_OBJECT || tokens[0].end != (int)size) {
            puts("{\"unparsed\": true}");
            continue;
        }
        fputc('{', stdout);
        long long epoch = 0;
        int time_ok = 0;
        for (int i = 1; i + 1 < count; i += 2) {
            const jsmntok_t *key = &tokens[i];
            const jsmntok_t *value = &tokens[i + 1];
            /* Strings as they came, escapes and all, between their quotes: JSON still. */
            printf("%s\"%.*s\": ", i > 1 ? ", " : "", key->end - key->start, line + key->start);
            if (value->type == JSMN_STRING) {
                printf("\"%.*s\"", value->end - value->start, line + value->start);
            } else {
                printf("%.*s", value->end - value->start, line + value->start);
            }
            if (value->type == JSMN_STRING && (size_t)(key->end - key->start) == strlen(argv[1]) &&
                memcmp(line + key->start, argv[1], strlen(argv[1])) == 0) {
                char text[128];
                int length = value->end - value->start;
                if (length < (int)sizeof text) {
                    memcpy(text, line + value->start, (size_t)length);
                    text[length] = '\0';
                    epoch = read_time(text, argv[2], &time_ok);
                }
            }
        }
        if (time_ok) {
            printf(", \"epoch\": %lld", epoch);
        }
        puts("}");
    }
    free(tokens);
    free(line);
    return 0;
}
