// A program that does nothing; the build appends the root images behind it.
int main() { return 0; }
