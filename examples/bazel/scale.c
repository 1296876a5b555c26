// A kernel of the example: compiled once for the host and once per GPU target.
int scale(int x) { return 2 * x; }
