#pragma once

// The block-checksum toolkit: a seeded rolling Adler-32, a table of blocks
// keyed by checksum and digest, and the text form of an MD5 digest. Exported
// for receivers; the sender itself uses only the seed.

#include <cstdint>

class VfsFile;

struct _ADLER {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
};

// The process-wide seed (only its low 16 bits enter the sum); 0 at start.
void adler_setSeed(int seed);
unsigned int adler_getSeed();
// Steps the seed through its table of primes; returns the new seed.
unsigned int adler_reseed();

void adler_Init(_ADLER* a);
void adler_Update(_ADLER* a, unsigned char* bytes, unsigned long count);
// Rolls a window of `blockLength` bytes: drops `out`, takes `in`.
void adler_Update(_ADLER* a, unsigned char out, unsigned char in, int blockLength);
unsigned int adler_Final(_ADLER* a);
// The checksum of the file's next `length` bytes: 0, or a failed read's
// negative result.
int adler_sum(VfsFile* file, unsigned long length, unsigned int* sum);

class HashBlock {
  public:
    HashBlock(HashBlock* next, unsigned int blockNumber, unsigned int checksum,
              unsigned char* digest);

    unsigned int blockNumber;
    unsigned int checksum;
    unsigned char digest[16];
    HashBlock* next;
};

class HashTable {
  public:
    explicit HashTable(int count);
    ~HashTable();
    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    HashBlock* add(int blockNumber, unsigned int checksum, unsigned char* digest);
    HashBlock* find(unsigned int checksum, unsigned char* digest);

    int count;
    HashBlock** buckets;
};

// 16 digest bytes as 32 lower-case hexadecimal digits and a NUL (33 bytes).
void md5_digestToString(unsigned char* digest, char* text);
