// A configuration tree read from XML text, for the tests.
#pragma once

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace VIO {
namespace Testing {

inline std::unique_ptr<AR::Common::ConfigNode> configFrom(const std::string& xml) {
    auto node = std::make_unique<AR::Common::ConfigNode>();
    EXPECT_TRUE(node->setFromXMLString(xml.c_str())) << xml;
    return node;
}

} // namespace Testing
} // namespace VIO
