// SecureWipe lives in the memory kit; this name stays for its older users.
#pragma once

#include "internal/platform/memory/wipe.h"
