// Each line of standard input parsed as the Vector set-up's parse_json does, and the time
// read as its parse_timestamp does, with the format given: prints one JSON object a record,
// the line's keys and "epoch", the time in microseconds since 1970.
//   hlog-vector-json TIME_KEY FORMAT < LOG
use std::io::{BufRead, Write};

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let (key, format) = (&args[1], &args[2]);
    let stdin = std::io::stdin();
    let mut out = std::io::BufWriter::new(std::io::stdout());
    for line in stdin.lock().split(b'\n') {
        let line = line.expect("read");
        let record = match serde_json::from_slice::<serde_json::Value>(&line) {
            Ok(serde_json::Value::Object(mut map)) => {
                let time = map.get(key.as_str()).and_then(|t| t.as_str()).map(String::from);
                if let Some(Ok(moment)) =
                    time.map(|t| chrono::DateTime::parse_from_str(&t, format))
                {
                    map.insert("epoch".into(), moment.timestamp_micros().into());
                }
                serde_json::Value::Object(map)
            }
            _ => serde_json::json!({"unparsed": true}),
        };
        writeln!(out, "{}", record).expect("write");
    }
}
