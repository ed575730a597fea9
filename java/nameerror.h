#pragma once

// The message of a directory name that does not parse: what is wrong and
// where, for the Java exception that stands for the parser's status (the
// bare "error" told a caller neither).

#include <string>

// For `text` that DirName::createFromString refused with `status`: the
// status's text, the entry that failed (1-based, with its text) and the
// character it starts at (1-based), and the whole name, for example
//   Missing colon: entry 1 "acme" at character 3 of "//acme/Asset:name=web-01"
//   (an entry is class:attribute=value,...)
std::string nameFormatMessage(const char* text, int status);
