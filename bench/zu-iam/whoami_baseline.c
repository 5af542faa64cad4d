/* The floor for `zu-iam whoami`: a small C program that reads the node key
 * file (`<data dir>/identity/node.key`, the 32-byte seed) and prints its
 * public key as 64 lower-case hex digits and a line feed. */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DATA_DIR\n", argv[0]);
    return 2;
  }
  char path[4096];
  if (snprintf(path, sizeof path, "%s/identity/node.key", argv[1]) >= (int)sizeof path) return 1;
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 1;
  unsigned char seed[32];
  const size_t got = fread(seed, 1, sizeof seed, f);
  fclose(f);
  if (got != sizeof seed || sodium_init() < 0) return 1;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  sodium_memzero(sk, sizeof sk);
  sodium_memzero(seed, sizeof seed);
  char hex[2 * sizeof pk + 1];
  sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
  return printf("%s\n", hex) < 0 || fflush(stdout) != 0;
}
