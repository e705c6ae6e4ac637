// Test support code lives beside this file.
