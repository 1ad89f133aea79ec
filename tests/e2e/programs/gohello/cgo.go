//go:build cgo

package main

// static const char *greeting(void) { return "and from C"; }
import "C"

func fromc() string { return C.GoString(C.greeting()) }
