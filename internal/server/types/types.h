// Everything of package types in one include: tunnel-domain sets, protected
// hosts, the shared records and the cross-subsystem interfaces.
#pragma once

#include "internal/server/types/domains.h"
#include "internal/server/types/interfaces.h"
#include "internal/server/types/protected.h"
#include "internal/server/types/records.h"
