#include <stdio.h>
int main(void) {
#ifdef STAND_IN_VULKAN
    puts("ggml_vulkan: stand-in");  // what tells a Vulkan build from a CUDA one in the real program
#endif
    puts("whisper-cli stand-in");
    return 0;
}
