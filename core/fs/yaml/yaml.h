#pragma once

// The YAML document model, reader and writer of kel::util::Yaml.

#include "core/fs/yaml/exception.h"
#include "core/fs/yaml/node.h"
#include "core/fs/yaml/parser.h"
#include "core/fs/yaml/serializer.h"
