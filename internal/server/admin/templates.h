// The admin panel's embedded page templates (the folder "templates").
#pragma once

#include "internal/platform/embed/embed.h"

namespace qv::admin {
const embed::FS& EmbeddedTemplates();
}  // namespace qv::admin
