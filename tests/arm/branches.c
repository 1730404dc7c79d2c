// A branch with a side for each outcome, in functions of their own, a
// condition the compiler turns into a conditional instruction, a function
// that is only ever inlined and a division from the compiler's runtime: for
// the line coverage's tests, which find the lines by their comments.
volatile int sink;

// Copied into both sides; no copy of its own.
static inline __attribute__((always_inline)) void settle(void) {  // declared
    sink = 5;  // inlined
}

__attribute__((noinline)) void taken_side(void) {  // declared
    sink = 1;  // taken side
    sink = 2;  // taken side
    settle();
}

__attribute__((noinline)) void other_side(void) {
    sink = 3;  // other side
    sink = 4;  // other side
    settle();
}

__attribute__((noinline)) void choose(int x) {
    if (x > 10)
        taken_side();  // call taken
    else
        other_side();  // call other
}

__attribute__((noinline)) int clamp(int x) {
    if (x > 100)
        x = 100;  // clamped
    return x;
}

__attribute__((noinline)) unsigned ratio(unsigned a, unsigned b) {
    return a / b;
}

int main(void) {
    choose(20);
    sink = (int)ratio(10, 3);
    return clamp(5);
}
