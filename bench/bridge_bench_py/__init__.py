"""The bridge's benchmarks: each row of the performance table measured beside its reference in
the same run, judged from the median of its runs. bench/run.sh is the entry point; `cli` holds
the command line, one module per section holds its measurements, and `common`, `processes`,
`servers` and `table` are shared by all."""
