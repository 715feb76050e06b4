// Lines whose arguments are scanned a block at a time, for memcheck to run: `%s` arguments
// from 1 byte to 5,000, plain and with bytes to escape, as text and as JSON lines, each in a
// heap block of its own size, read from its start and from a few bytes in.
#include <cstddef>
#include <cstring>
#include <memory>

#include "hlog.hpp"

int main() {
    for (const hlog_line_format format :
         {hlog_line_format::HLOG_LINE_TEXT, hlog_line_format::HLOG_LINE_JSON}) {
        hlog::set_line_format(format);
        for (std::size_t size = 1; size <= 5000; size += size < 300 ? 1 : 97) {
            const std::unique_ptr<char[]> text(new char[size + 1]);
            std::memset(text.get(), 'x', size);
            text[size] = '\0';
            hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "plain %s|%s|", text.get(),
                                         text.get() + size / 3);
            text[size / 2] = '\n';
            hlog::getLogger()->WRITE_LOG(hlog_level::HLOG_INFO, "escaped %s|%s|", text.get(),
                                         text.get() + size / 3);
        }
    }
    return 0;
}
