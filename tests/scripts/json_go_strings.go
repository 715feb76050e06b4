// Writes each message of json_corpus expected (its standard input) as Go's encoding/json writes
// a string holding those bytes, one a line, so that the JSON line tests can hold hlog's bad
// bytes to Go's. The records of the corpus's threads are left out.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"os"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := json.NewEncoder(os.Stdout)
	out.SetEscapeHTML(false)
	for in.Scan() {
		var record struct {
			Hex    string
			Thread *int
		}
		if err := json.Unmarshal(in.Bytes(), &record); err != nil {
			panic(err)
		}
		if record.Thread != nil {
			continue
		}
		raw, err := hex.DecodeString(record.Hex)
		if err != nil {
			panic(err)
		}
		if err := out.Encode(string(raw)); err != nil {
			panic(err)
		}
	}
	if err := in.Err(); err != nil {
		panic(err)
	}
}
