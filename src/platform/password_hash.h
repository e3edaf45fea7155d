#pragma once
// Stored passwords: Argon2id through libsodium's crypto_pwhash_str, whose text carries
// the algorithm, its cost and the salt, so a hash made with another cost still
// verifies. Verification takes constant time in the password.

#include <QString>

namespace cvx::password {

struct Cost {
    unsigned long long opsLimit = 0;
    size_t memLimitBytes = 0;
};

// The cost of new hashes: one check takes about 0.1-0.5 s on the machines the program
// runs on (measured by bench/store/password_bench).
Cost DefaultCost();
// The smallest cost libsodium accepts (tests that make many accounts).
Cost MinimumCost();

// The encoded hash ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"); empty when hashing
// failed (out of memory).
QString Hash(const QString& password, const Cost& cost = DefaultCost());
// True when the password matches the encoded hash; false for any malformed hash.
bool Verify(const QString& encodedHash, const QString& password);
// True when the hash was made with another cost than the one given.
bool NeedsRehash(const QString& encodedHash, const Cost& cost = DefaultCost());

} // namespace cvx::password
