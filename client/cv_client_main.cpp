// Placeholder entry point until the client is assembled.
int main() { return 0; }
