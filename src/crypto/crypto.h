#pragma once

// The crypto component's public headers in one include, for code that uses several of them.

#include "crypto/blake2s.h"
#include "crypto/blake3.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/digest.h"
#include "crypto/domain.h"
#include "crypto/ed25519.h"
#include "crypto/error.h"
#include "crypto/fnv1a.h"
#include "crypto/secret.h"
#include "crypto/sha256.h"
#include "crypto/siphash.h"
#include "crypto/sodium.h"
#include "crypto/x25519.h"
#include "crypto/xchacha20poly1305.h"
#include "crypto/xxh3.h"
