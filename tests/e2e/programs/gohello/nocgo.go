//go:build !cgo

package main

func fromc() string { return "without cgo" }
