// The program that builds the precompiled header every test program reuses
// (test/support/CMakeLists.txt); it is never run.
int main() { return 0; }
