#pragma once

#include <string>

namespace norl {

// A fresh random UUID (version 4) as 36 lower-case characters: the id of a newly created record.
[[nodiscard]] std::string newId();

// Fills buf with cryptographically secure random bytes; throws NorlError when the source fails
// (there is no weaker fallback).
void secureRandomBytes(unsigned char* buf, size_t len);

}  // namespace norl
