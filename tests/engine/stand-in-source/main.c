/*
 * Prints one fixed line and reports success, whatever its arguments.
 */
#include <stdio.h>
int main(void) { puts("whisper-cli stand-in"); return 0; }
