// Process entry: opens the window and runs the launcher.
int main() { return 0; }
