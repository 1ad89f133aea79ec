// Prints a line from Go and, when built with cgo, one from C; leaves with
// status 3 so that the status is compared too.
package main

import (
	"fmt"
	"os"
	"runtime"
)

// Zero-valued data at the end of .data/.bss, as in most Go programs.
var table [4096]int

func main() {
	table[len(table)-1] = len(os.Args)
	fmt.Printf("hello from %s/%s, %d %s\n", runtime.GOOS, runtime.GOARCH, table[len(table)-1], fromc())
	os.Exit(3)
}
