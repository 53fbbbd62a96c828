#pragma once
// Measuring points for bench/bridge_bench.py, active only when VOXTRELL_BENCH=1 is in the
// environment: nothing of it exists in a normal run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vx::shell {

bool bench_hooks_wanted();

// Prints "voxtrell-bench: map <s> <cpu>" at the window's first map and "voxtrell-bench: load-finished
// <s> <cpu>" when the view first finishes loading: <s> is the monotonic clock (CLOCK_MONOTONIC), <cpu>
// the CPU time this process has used so far, both in seconds.
void print_startup_marks(GtkWidget* window, WebKitWebView* view);

// A bare message channel, `voxtrellEcho`, that answers every message with itself at once: the
// floor a bridge round trip through the same view can reach.
void add_echo_channel(WebKitWebView* view);

}  // namespace vx::shell
