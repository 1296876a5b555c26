// A kernel of the example: compiled once for the host and once per GPU target.
int sum(int x) { return x + 1; }
