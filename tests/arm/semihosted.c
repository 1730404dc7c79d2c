// A program built as a firmware developer's unit tests are: on the
// toolchain's C library with semihosting (--specs=rdimon.specs), its output
// through printf, its input and files through stdio, its verdict as main's
// return; and one call made from Thumb code. For --semihosting's tests.
#include <stdio.h>
#include <time.h>

// SYS_WRITE0 from Thumb state: SWI 0xAB.
__attribute__((target("thumb"), noinline)) static void thumb_write0(const char* text) {
    register int op asm("r0") = 0x04;
    register const char* arg asm("r1") = text;
    asm volatile("svc 0xab" : "+r"(op) : "r"(arg) : "memory");
}

static void try_write(const char* name) {
    FILE* f = fopen(name, "w");
    if (!f) {
        printf("%s: refused\n", name);
        return;
    }
    fputs("written by the image\n", f);
    fclose(f);
    printf("%s: written\n", name);
}

int main(void) {
    printf("semihosted %d\n", 42);
    thumb_write0("from thumb\n");
    char line[64];
    printf("read: %s", fgets(line, sizeof line, stdin) ? line : "nothing\n");
    try_write("inside.txt");
    try_write("../outside.txt");
    try_write("link/outside.txt");
    try_write("dangling.txt");
    FILE* f = fopen("inside.txt", "r");
    if (f && fgets(line, sizeof line, f)) printf("read back: %s", line);
    if (f) fclose(f);
    printf("clock and time: %s\n", clock() != (clock_t)-1 && time(NULL) >= 946684800 ? "ok" : "wrong");
    fprintf(stderr, "to standard error\n");
    return 3;
}
