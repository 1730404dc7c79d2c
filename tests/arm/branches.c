// A branch with a side for each outcome, in functions of their own, and a
// condition the compiler turns into a conditional instruction: for the line
// coverage's tests, which find the lines by their comments.
volatile int sink;

__attribute__((noinline)) void taken_side(void) {
    sink = 1;  // taken side
    sink = 2;  // taken side
}

__attribute__((noinline)) void other_side(void) {
    sink = 3;  // other side
    sink = 4;  // other side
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

int main(void) {
    choose(20);
    return clamp(5);
}
