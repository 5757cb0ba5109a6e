/*
 * Builds and edits the YAML document tree. A `Node` holds a heap `Record` with its kind and one
 * content object: a `SequenceImp`, a `MapImp` or a `ScalarImp`. `ensure` picks that object and
 * deletes the old content when the kind changes. Sequences keep owned `Node*` in an ordered map
 * from index to node, so erased indices leave gaps, and maps keep owned `Node*` by key. Deleting a
 * node deletes its record, whose content deletes the child nodes, so a whole subtree goes with its
 * root. `Iterator` and `ConstIterator` each own one heap position object, made by `Begin` or `End`
 * and cloned on copy, whose concrete type follows the kind code 1 or 2; lookups that find nothing
 * hand out the shared `g_NoneNode`, cleared first.
 */
#include "core/fs/yaml/node.h"

#include "core/fs/yaml/type_imp.h"

namespace kel::util::Yaml {

const std::string g_EmptyString;
Node g_NoneNode;

// ---- SequenceImp --------------------------------------------------------------

SequenceImp::~SequenceImp() {
    // Each element node is owned by the sequence, so the elements' subtrees go with it.
    for (auto& element : m_elements) {
        delete element.second;
    }
}

Node* SequenceImp::GetNode(size_t index) {
    // Indices can have gaps after `Erase`, so a missing index gives null rather than a neighbour.
    auto it = m_elements.find(index);
    return it == m_elements.end() ? nullptr : it->second;
}

Node* SequenceImp::Insert(size_t index) {
    // An empty sequence gets its first element at index 0, whatever `index` was asked for.
    if (m_elements.empty()) {
        Node* node = new Node;
        m_elements.emplace(0, node);
        return node;
    }
    // An index past the last element appends; otherwise the elements from that
    // index on move one index up to make room.
    const size_t last = m_elements.rbegin()->first;
    // Past the end the new element takes last + 1, not `index`: with indices {0, 1}, Insert(5)
    // puts it at 2.
    if (index > last) {
        return PushBack();
    }
    // The shifted entries are collected in a separate map and put back afterwards, since raising
    // keys in place would collide with the next element's key. With {0, 1, 2}, Insert(1) moves 1
    // and 2 to 2 and 3, then adds the new node at 1; with the gap {0, 2}, Insert(1) moves only 2,
    // to 3.
    Elements moved;
    for (auto it = m_elements.lower_bound(index); it != m_elements.end();) {
        moved.emplace(it->first + 1, it->second);
        it = m_elements.erase(it);
    }
    m_elements.insert(moved.begin(), moved.end());
    Node* node = new Node;
    m_elements.emplace(index, node);
    return node;
}

Node* SequenceImp::PushFront() {
    // Every index goes up by one, gaps included, into a new map that is swapped in; keys arrive in
    // ascending order, so each hint at the end is exact and index 0 is then free.
    Elements moved;
    for (auto& element : m_elements) {
        moved.emplace_hint(moved.end(), element.first + 1, element.second);
    }
    m_elements.swap(moved);
    Node* node = new Node;
    m_elements.emplace(0, node);
    return node;
}

Node* SequenceImp::PushBack() {
    // Appends after the highest index, so gaps are not filled: {0, 2} gets 3.
    const size_t index = m_elements.empty() ? 0 : m_elements.rbegin()->first + 1;
    Node* node = new Node;
    m_elements.emplace_hint(m_elements.end(), index, node);
    return node;
}

void SequenceImp::Erase(size_t index) {
    // Only this element is removed; the others keep their indices, leaving a gap. A missing index
    // does nothing.
    auto it = m_elements.find(index);
    if (it != m_elements.end()) {
        delete it->second;
        m_elements.erase(it);
    }
}

// ---- MapImp -------------------------------------------------------------------

MapImp::~MapImp() {
    for (auto& entry : m_entries) {
        delete entry.second;
    }
}

Node* MapImp::GetNode(const std::string& key) {
    // `lower_bound` finds either the key or the place to insert it, so a missing key is created as
    // a none node with one search; the map grows on every lookup of an absent key.
    auto it = m_entries.lower_bound(key);
    if (it == m_entries.end() || it->first != key) {
        it = m_entries.emplace_hint(it, key, new Node);
    }
    return it->second;
}

void MapImp::Erase(const std::string& key) {
    // A missing key does nothing.
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        delete it->second;
        m_entries.erase(it);
    }
}

// ---- Node ---------------------------------------------------------------------

struct Node::Record {
    // `imp` is null exactly when `type` is None, which `ensure` keeps.
    eType type = None;
    TypeImp* imp = nullptr;

    // Deleting the content deletes a sequence's or map's child nodes, so `~Node` freeing the
    // record frees the subtree.
    ~Record() { delete imp; }
};

namespace {

// Recursive deep copy into `to`, which the callers pass as a none node. Scalars copy their text
// and map entries are created by key. Sequence elements are appended with `PushBack`, so a source
// with index gaps such as {0, 2} comes out as {0, 1}.
void copy_node(const Node& from, Node& to) {
    switch (from.Type()) {
    case Node::Scalar:
        to = from.AsString();
        break;
    case Node::Map:
        for (auto it = from.Begin(); it != from.End(); it++) {
            auto entry = *it;
            copy_node(entry.second, to[entry.first]);
        }
        break;
    case Node::Sequence:
        for (auto it = from.Begin(); it != from.End(); it++) {
            copy_node((*it).second, to.PushBack());
        }
        break;
    case Node::None:
        break;
    }
}

Node& reset_none_node() {
    // Cleared on each hand-out because callers get a writable reference and may have filled it
    // since the last lookup.
    g_NoneNode.Clear();
    return g_NoneNode;
}

}  // namespace

// Every node has a record from construction on, so members never test `m_record` for null.
Node::Node() : m_record(new Record) {}

// Starts as none through the default constructor, as `copy_node` expects.
Node::Node(const Node& other) : Node() { copy_node(other, *this); }

Node::Node(const std::string& value) : Node() { *this = value; }

Node::Node(const char* value) : Node() { *this = value; }

Node::~Node() { delete m_record; }

TypeImp* Node::ensure(eType type) {
    // Same kind: the existing content is kept, so repeated `PushBack` calls add to one sequence.
    if (m_record->type == type) {
        return m_record->imp;
    }
    delete m_record->imp;
    m_record->imp = nullptr;
    // The record is none with null content while the new object is made, so a throwing `new`
    // leaves a consistent none node.
    m_record->type = None;
    switch (type) {
    case Sequence:
        m_record->imp = new SequenceImp;
        break;
    case Map:
        m_record->imp = new MapImp;
        break;
    case Scalar:
        m_record->imp = new ScalarImp;
        break;
    case None:
        // None has no content object; `Clear` relies on this to drop everything.
        break;
    }
    m_record->type = type;
    return m_record->imp;
}

Node::eType Node::Type() const { return m_record->type; }
bool Node::IsNone() const { return m_record->type == None; }
bool Node::IsSequence() const { return m_record->type == Sequence; }
bool Node::IsMap() const { return m_record->type == Map; }
bool Node::IsScalar() const { return m_record->type == Scalar; }

void Node::Clear() { ensure(None); }

// A none node has no content object and counts as 0; other kinds ask their content.
size_t Node::Size() const { return m_record->imp ? m_record->imp->GetSize() : 0; }

// `ensure` returns non-null for Sequence, and the new element is owned by the sequence.
Node& Node::Insert(size_t index) { return *ensure(Sequence)->Insert(index); }
Node& Node::PushFront() { return *ensure(Sequence)->PushFront(); }
Node& Node::PushBack() { return *ensure(Sequence)->PushBack(); }

void Node::Erase(size_t index) {
    // Unlike `Insert`, erasing never converts: on another kind the call does nothing.
    if (m_record->type == Sequence) {
        m_record->imp->Erase(index);
    }
}

void Node::Erase(const std::string& key) {
    if (m_record->type == Map) {
        m_record->imp->Erase(key);
    }
}

Node& Node::operator[](size_t index) {
    // The conversion happens even for a read: indexing a map or scalar node discards its content
    // and leaves an empty sequence, whose missing index then gives `g_NoneNode`.
    Node* node = ensure(Sequence)->GetNode(index);
    return node ? *node : reset_none_node();
}

// A map node is kept; any other kind is replaced by an empty map, and an absent key is added.
Node& Node::operator[](const std::string& key) { return *ensure(Map)->GetNode(key); }

const std::string& Node::AsString() const {
    return m_record->type == Scalar ? m_record->imp->GetData() : g_EmptyString;
}

Node& Node::operator=(const Node& other) {
    // Without this check `Clear` would delete the source's content before it is copied.
    if (&other != this) {
        Clear();
        copy_node(other, *this);
    }
    return *this;
}

Node& Node::operator=(const std::string& value) {
    // A scalar keeps its kind, so only the text changes.
    ensure(Scalar)->SetData(value);
    return *this;
}

Node& Node::operator=(const char* value) {
    // Goes through the string overload so a null pointer stores the empty text.
    return *this = value ? std::string(value) : std::string();
}

Iterator Node::Begin() {
    // Kind codes 1 and 2 match those the iterator operators switch on; a none or scalar node gets
    // a kind-0 iterator with no position object. The position object is allocated here and owned
    // by the returned iterator.
    Iterator it;
    if (m_record->type == Sequence) {
        it.m_type = 1;
        it.m_imp = new SequenceIteratorImp;
        it.m_imp->InitBegin(static_cast<SequenceImp*>(m_record->imp));
    } else if (m_record->type == Map) {
        it.m_type = 2;
        it.m_imp = new MapIteratorImp;
        it.m_imp->InitBegin(static_cast<MapImp*>(m_record->imp));
    }
    return it;
}

Iterator Node::End() {
    // Built like `Begin`, so the two iterators from one node share a kind and can be compared.
    Iterator it;
    if (m_record->type == Sequence) {
        it.m_type = 1;
        it.m_imp = new SequenceIteratorImp;
        it.m_imp->InitEnd(static_cast<SequenceImp*>(m_record->imp));
    } else if (m_record->type == Map) {
        it.m_type = 2;
        it.m_imp = new MapIteratorImp;
        it.m_imp->InitEnd(static_cast<MapImp*>(m_record->imp));
    }
    return it;
}

ConstIterator Node::Begin() const {
    // Same as the non-const `Begin` but with the const position types, which `ConstIterator` casts
    // to.
    ConstIterator it;
    if (m_record->type == Sequence) {
        it.m_type = 1;
        it.m_imp = new SequenceConstIteratorImp;
        it.m_imp->InitBegin(static_cast<SequenceImp*>(m_record->imp));
    } else if (m_record->type == Map) {
        it.m_type = 2;
        it.m_imp = new MapConstIteratorImp;
        it.m_imp->InitBegin(static_cast<MapImp*>(m_record->imp));
    }
    return it;
}

ConstIterator Node::End() const {
    ConstIterator it;
    if (m_record->type == Sequence) {
        it.m_type = 1;
        it.m_imp = new SequenceConstIteratorImp;
        it.m_imp->InitEnd(static_cast<SequenceImp*>(m_record->imp));
    } else if (m_record->type == Map) {
        it.m_type = 2;
        it.m_imp = new MapConstIteratorImp;
        it.m_imp->InitEnd(static_cast<MapImp*>(m_record->imp));
    }
    return it;
}

// ---- Iterator -----------------------------------------------------------------

namespace {

// Copies a position through its concrete type, picked from the kind code and constness, since the
// base pointer alone cannot copy the right object; a kind-0 iterator has no position and gives
// null.
IteratorImp* clone_position(int type, const IteratorImp* imp, bool is_const) {
    if (!imp) {
        return nullptr;
    }
    if (type == 1) {
        if (is_const) {
            return new SequenceConstIteratorImp(*static_cast<const SequenceConstIteratorImp*>(imp));
        }
        return new SequenceIteratorImp(*static_cast<const SequenceIteratorImp*>(imp));
    }
    if (type == 2) {
        if (is_const) {
            return new MapConstIteratorImp(*static_cast<const MapConstIteratorImp*>(imp));
        }
        return new MapIteratorImp(*static_cast<const MapIteratorImp*>(imp));
    }
    return nullptr;
}

}  // namespace

Iterator::Iterator() = default;

Iterator::Iterator(const Iterator& other)
    : m_type(other.m_type), m_imp(clone_position(other.m_type, other.m_imp, false)) {}

Iterator& Iterator::operator=(const Iterator& other) {
    if (&other != this) {
        // The clone is made before the old position is deleted, so a throwing allocation leaves
        // this iterator unchanged.
        IteratorImp* imp = clone_position(other.m_type, other.m_imp, false);
        delete m_imp;
        m_imp = imp;
        m_type = other.m_type;
    }
    return *this;
}

Iterator::~Iterator() { delete m_imp; }

std::pair<const std::string&, Node&> Iterator::operator*() {
    if (m_type == 1) {
        // Sequence elements have no key and get the shared empty string.
        return {g_EmptyString, *static_cast<SequenceIteratorImp*>(m_imp)->m_it->second};
    }
    if (m_type == 2) {
        auto& it = static_cast<MapIteratorImp*>(m_imp)->m_it;
        return {it->first, *it->second};
    }
    // A kind-0 iterator yields the freshly cleared `g_NoneNode`.
    return {g_EmptyString, reset_none_node()};
}

Iterator& Iterator::operator++(int) {
    // A kind-0 iterator does not move.
    if (m_type == 1) {
        ++static_cast<SequenceIteratorImp*>(m_imp)->m_it;
    } else if (m_type == 2) {
        ++static_cast<MapIteratorImp*>(m_imp)->m_it;
    }
    return *this;
}

Iterator& Iterator::operator--(int) {
    if (m_type == 1) {
        --static_cast<SequenceIteratorImp*>(m_imp)->m_it;
    } else if (m_type == 2) {
        --static_cast<MapIteratorImp*>(m_imp)->m_it;
    }
    return *this;
}

bool Iterator::operator==(const Iterator& other) const {
    // Iterators of different kinds never match, and kind 0 falls through to false even against
    // itself.
    if (m_type != other.m_type) {
        return false;
    }
    if (m_type == 1) {
        return static_cast<SequenceIteratorImp*>(m_imp)->m_it ==
               static_cast<SequenceIteratorImp*>(other.m_imp)->m_it;
    }
    if (m_type == 2) {
        return static_cast<MapIteratorImp*>(m_imp)->m_it ==
               static_cast<MapIteratorImp*>(other.m_imp)->m_it;
    }
    return false;
}

bool Iterator::operator!=(const Iterator& other) const { return !(*this == other); }

ConstIterator::ConstIterator() = default;

ConstIterator::ConstIterator(const ConstIterator& other)
    : m_type(other.m_type), m_imp(clone_position(other.m_type, other.m_imp, true)) {}

ConstIterator& ConstIterator::operator=(const ConstIterator& other) {
    if (&other != this) {
        // Cloned through the const position types, before the old one is deleted.
        IteratorImp* imp = clone_position(other.m_type, other.m_imp, true);
        delete m_imp;
        m_imp = imp;
        m_type = other.m_type;
    }
    return *this;
}

ConstIterator::~ConstIterator() { delete m_imp; }

std::pair<const std::string&, const Node&> ConstIterator::operator*() {
    if (m_type == 1) {
        return {g_EmptyString, *static_cast<SequenceConstIteratorImp*>(m_imp)->m_it->second};
    }
    if (m_type == 2) {
        auto& it = static_cast<MapConstIteratorImp*>(m_imp)->m_it;
        return {it->first, *it->second};
    }
    // Kind 0 yields the cleared `g_NoneNode`, here as a const reference.
    return {g_EmptyString, reset_none_node()};
}

ConstIterator& ConstIterator::operator++(int) {
    if (m_type == 1) {
        ++static_cast<SequenceConstIteratorImp*>(m_imp)->m_it;
    } else if (m_type == 2) {
        ++static_cast<MapConstIteratorImp*>(m_imp)->m_it;
    }
    return *this;
}

ConstIterator& ConstIterator::operator--(int) {
    if (m_type == 1) {
        --static_cast<SequenceConstIteratorImp*>(m_imp)->m_it;
    } else if (m_type == 2) {
        --static_cast<MapConstIteratorImp*>(m_imp)->m_it;
    }
    return *this;
}

bool ConstIterator::operator==(const ConstIterator& other) const {
    // Same rules as `Iterator::operator==`: kinds must match and kind 0 is never equal.
    if (m_type != other.m_type) {
        return false;
    }
    if (m_type == 1) {
        return static_cast<SequenceConstIteratorImp*>(m_imp)->m_it ==
               static_cast<SequenceConstIteratorImp*>(other.m_imp)->m_it;
    }
    if (m_type == 2) {
        return static_cast<MapConstIteratorImp*>(m_imp)->m_it ==
               static_cast<MapConstIteratorImp*>(other.m_imp)->m_it;
    }
    return false;
}

bool ConstIterator::operator!=(const ConstIterator& other) const { return !(*this == other); }

}  // namespace kel::util::Yaml
