// Test support for the parameter record: configuration trees built from
// (dotted key, value) pairs below "New6dof" or the root, and a fixture that
// runs every test in a scratch working directory (init empties and creates
// the debug directory relative to it).
#pragma once

#include "AR/Common/ConfigNode.h"
#include "New6DOF/New6DOFParams.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace New6DOF {
namespace Testing {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// One element per path component, the last component an attribute.
class XmlTree {
public:
    void set(const std::string& key, const std::string& value) {
        Node* n = &root;
        size_t start = 0;
        for (size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', start)) {
            n = &n->children[key.substr(start, dot - start)];
            start = dot + 1;
        }
        n->attributes[key.substr(start)] = value;
    }
    std::string xml(const std::string& rootTag) const { return write(rootTag, root); }

private:
    struct Node {
        std::map<std::string, Node> children;
        std::map<std::string, std::string> attributes;
    };
    static std::string write(const std::string& tag, const Node& n) {
        std::string s = "<" + tag;
        for (const auto& a : n.attributes)
            s += " " + a.first + "=\"" + a.second + "\"";
        s += ">";
        for (const auto& c : n.children)
            s += write(c.first, c.second);
        return s + "</" + tag + ">";
    }
    Node root;
};

// A root whose "New6dof" child holds the given keys (none: no such child),
// plus keys set on the root itself.
inline std::unique_ptr<AR::Common::ConfigNode> makeConfig(const KeyValues& keys, const KeyValues& rootKeys = {}) {
    XmlTree tree;
    for (const auto& kv : keys)
        tree.set("New6dof." + kv.first, kv.second);
    if (keys.empty())
        tree.set("Other.unused", "1");
    for (const auto& kv : rootKeys)
        tree.set(kv.first, kv.second);
    auto node = std::make_unique<AR::Common::ConfigNode>();
    EXPECT_TRUE(node->setFromXMLString(tree.xml("Root").c_str()));
    return node;
}

// Each test in its own scratch working directory.
class ScratchDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        mOld = buf;
        ASSERT_EQ(chdir(mDir.path().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(mOld.c_str()), 0); }
    const std::string& dir() const { return mDir.path(); }

private:
    AR::Common::Testing::TempDir mDir;
    std::string mOld;
};

// Parameters as init leaves them for these keys (debug directory off).
inline New6DOFParams initParams(KeyValues keys) {
    keys.emplace_back("Logging.debugOutput", "");
    New6DOFParams p;
    EXPECT_TRUE(p.init(*makeConfig(keys)));
    return p;
}

} // namespace Testing
} // namespace New6DOF
