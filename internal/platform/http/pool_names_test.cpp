#include "internal/platform/http/buffer_pool.h"
#include "internal/platform/http/proxy.h"
