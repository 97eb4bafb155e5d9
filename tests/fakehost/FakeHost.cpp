// Filled in with the fake host.
