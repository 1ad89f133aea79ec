// A Go program, linked statically by Go's own linker.
package main

import (
	"fmt"
	"os"
	"sort"
)

func main() {
	m := map[string]int{"static": 1, "go": 2, "loader": 3}
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	for _, k := range keys {
		fmt.Println(k, m[k])
	}
	maps, err := os.ReadFile("/proc/self/maps")
	fmt.Println("@@maps")
	if err != nil {
		fmt.Println(err)
	}
	os.Stdout.Write(maps)
	os.Exit(4)
}
