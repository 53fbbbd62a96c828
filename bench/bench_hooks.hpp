#pragma once
// Measuring points for bench/bridge_bench.py. They exist only in the bench programs
// (bench_voxtrell, bench_bridge_reference): the shipped window carries none of them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vx::bench {

// Prints "voxtrell-bench: map <s> <cpu>" at the window's first map and "voxtrell-bench: load-finished
// <s> <cpu>" when the view first finishes loading: <s> is the monotonic clock (CLOCK_MONOTONIC), <cpu>
// the CPU time this process has used so far, both in seconds.
void print_startup_marks(GtkWidget* window, WebKitWebView* view);

// A bare message channel, `voxtrellEcho`, that answers every message with itself at once: the
// floor a bridge round trip through the same view can reach.
void add_echo_channel(WebKitWebView* view);

// Both of the above, for the application's window (a shell::WindowHook).
void add_bench_hooks(GtkWidget* window, WebKitWebView* view);

}  // namespace vx::bench
