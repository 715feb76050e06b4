// Reads hlog's JSON lines as Promtail's json and timestamp stages do: each line unmarshalled
// by json-iterator, each expression of the stage evaluated on it by go-jmespath, the two
// libraries the stage is built on, and the timestamp stage's source read with its format (a
// name such as RFC3339Nano, or a layout of Go's). Prints each record as one JSON object: the
// values the expressions extracted, and "epoch", the time in microseconds since 1970.
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go run promtail.go SOURCE FORMAT NAME=EXPR... < LOG
package main

import (
	"bufio"
	"encoding/json"
	"fmt"
	"os"
	"strings"
	"time"

	"github.com/jmespath/go-jmespath"
	jsoniter "github.com/json-iterator/go"
)

// The names the timestamp stage takes for Go's layouts.
var layouts = map[string]string{
	"ANSIC": time.ANSIC, "UnixDate": time.UnixDate, "RubyDate": time.RubyDate,
	"RFC822": time.RFC822, "RFC822Z": time.RFC822Z, "RFC850": time.RFC850,
	"RFC1123": time.RFC1123, "RFC1123Z": time.RFC1123Z, "RFC3339": time.RFC3339,
	"RFC3339Nano": time.RFC3339Nano,
}

func main() {
	source, format := os.Args[1], os.Args[2]
	if layout, ok := layouts[format]; ok {
		format = layout
	}
	type expression struct {
		name  string
		query *jmespath.JMESPath
	}
	var expressions []expression
	for _, arg := range os.Args[3:] {
		name, expr, _ := strings.Cut(arg, "=")
		expressions = append(expressions, expression{name, jmespath.MustCompile(expr)})
	}
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	out := json.NewEncoder(os.Stdout)
	out.SetEscapeHTML(false)
	for in.Scan() {
		var data map[string]interface{}
		if err := jsoniter.Unmarshal(in.Bytes(), &data); err != nil {
			fmt.Println(`{"unparsed": true}`)
			continue
		}
		extracted := map[string]interface{}{}
		for _, e := range expressions {
			value, err := e.query.Search(data)
			if err != nil {
				panic(err)
			}
			extracted[e.name] = value
		}
		if text, ok := extracted[source].(string); ok {
			if moment, err := time.Parse(format, text); err == nil {
				extracted["epoch"] = moment.UnixMicro()
			}
		}
		if err := out.Encode(extracted); err != nil {
			panic(err)
		}
	}
	if err := in.Err(); err != nil {
		panic(err)
	}
}
