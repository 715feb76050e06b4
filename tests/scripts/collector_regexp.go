// Reads a log as Promtail's multiline stage or Vector's file source would (a record starts at a
// line matching the first expression; every other line joins the record before it, after a
// newline) and takes each record apart with the second expression, in Go's regexp, the RE2
// syntax both use. Prints one JSON object a record.
//
//	go run collector_regexp.go START EXPRESSION LOG
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"regexp"
	"strings"
)

func main() {
	start := regexp.MustCompile(os.Args[1])
	line := regexp.MustCompile(os.Args[2])
	data, err := os.ReadFile(os.Args[3])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var records []string
	for _, text := range strings.Split(strings.TrimSuffix(string(data), "\n"), "\n") {
		if start.MatchString(text) || len(records) == 0 {
			records = append(records, text)
		} else {
			records[len(records)-1] += "\n" + text
		}
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	encoder := json.NewEncoder(out)
	encoder.SetEscapeHTML(false)
	for _, record := range records {
		fields := map[string]string{}
		if match := line.FindStringSubmatch(record); match != nil {
			for i, name := range line.SubexpNames() {
				if name != "" {
					fields[name] = match[i]
				}
			}
		} else {
			fields["unparsed"] = strings.TrimSuffix(record, "\r")
		}
		if err := encoder.Encode(fields); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	}
}
