// The unit that makes the test executables' shared precompiled header.
