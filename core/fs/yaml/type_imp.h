#pragma once

// Content of the node kinds and the iterator positions over them. Private to
// the YAML module: only node.cpp includes it.

#include <cstddef>
#include <map>
#include <string>

#include "core/fs/yaml/node.h"

namespace kel::util::Yaml {

// Content of one node kind; the answers in comments are those of kinds that do
// not support the operation.
class TypeImp {
public:
    virtual ~TypeImp() = default;
    virtual const std::string& GetData() const { return g_EmptyString; }
    virtual void SetData(const std::string&) {}
    virtual size_t GetSize() const { return 0; }
    virtual Node* GetNode(size_t) { return nullptr; }
    virtual Node* GetNode(const std::string&) { return nullptr; }
    virtual Node* Insert(size_t) { return nullptr; }
    virtual Node* PushFront() { return nullptr; }
    virtual Node* PushBack() { return nullptr; }
    virtual void Erase(size_t) {}
    virtual void Erase(const std::string&) {}
};

class ScalarImp : public TypeImp {
public:
    const std::string& GetData() const override { return m_value; }
    void SetData(const std::string& data) override { m_value = data; }

private:
    std::string m_value;
};

// Elements by index; erasing leaves a gap, pushing goes one above the highest.
class SequenceImp : public TypeImp {
public:
    using Elements = std::map<size_t, Node*>;

    ~SequenceImp() override;
    size_t GetSize() const override { return m_elements.size(); }
    Node* GetNode(size_t index) override;
    Node* Insert(size_t index) override;
    Node* PushFront() override;
    Node* PushBack() override;
    void Erase(size_t index) override;

    Elements m_elements;
};

// Entries by key in byte-wise order; a lookup creates a missing entry.
class MapImp : public TypeImp {
public:
    using Entries = std::map<std::string, Node*>;

    ~MapImp() override;
    size_t GetSize() const override { return m_entries.size(); }
    Node* GetNode(const std::string& key) override;
    void Erase(const std::string& key) override;

    Entries m_entries;
};

// A position inside a sequence's or a map's container. Each class sets its
// position only through the pair of its own container kind.
class IteratorImp {
public:
    virtual ~IteratorImp() = default;
    virtual int GetType() const = 0;
    virtual void InitBegin(SequenceImp*) {}
    virtual void InitEnd(SequenceImp*) {}
    virtual void InitBegin(MapImp*) {}
    virtual void InitEnd(MapImp*) {}
};

class SequenceIteratorImp : public IteratorImp {
public:
    int GetType() const override { return 1; }
    void InitBegin(SequenceImp* imp) override { m_it = imp->m_elements.begin(); }
    void InitEnd(SequenceImp* imp) override { m_it = imp->m_elements.end(); }

    SequenceImp::Elements::iterator m_it;
};

class SequenceConstIteratorImp : public IteratorImp {
public:
    int GetType() const override { return 1; }
    void InitBegin(SequenceImp* imp) override { m_it = imp->m_elements.cbegin(); }
    void InitEnd(SequenceImp* imp) override { m_it = imp->m_elements.cend(); }

    SequenceImp::Elements::const_iterator m_it;
};

class MapIteratorImp : public IteratorImp {
public:
    int GetType() const override { return 2; }
    void InitBegin(MapImp* imp) override { m_it = imp->m_entries.begin(); }
    void InitEnd(MapImp* imp) override { m_it = imp->m_entries.end(); }

    MapImp::Entries::iterator m_it;
};

class MapConstIteratorImp : public IteratorImp {
public:
    int GetType() const override { return 2; }
    void InitBegin(MapImp* imp) override { m_it = imp->m_entries.cbegin(); }
    void InitEnd(MapImp* imp) override { m_it = imp->m_entries.cend(); }

    MapImp::Entries::const_iterator m_it;
};

}  // namespace kel::util::Yaml
