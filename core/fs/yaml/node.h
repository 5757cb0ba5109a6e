#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace kel::util::Yaml {

class Node;
class IteratorImp;
class TypeImp;

// Iterator over the entries of a sequence or a map node. Dereferencing gives the
// entry's key (the shared empty string for sequence elements) and its node.
// Iterators of a none or scalar node have kind 0: they never compare equal, so
// check the node's kind before looping. Not thread safe.
class Iterator {
public:
    Iterator();
    Iterator(const Iterator& other);
    Iterator& operator=(const Iterator& other);
    ~Iterator();

    std::pair<const std::string&, Node&> operator*();
    // The postfix forms move the iterator and return it, like the prefix forms
    // (which make range-based for loops work).
    Iterator& operator++(int);
    Iterator& operator--(int);
    Iterator& operator++() { return (*this)++; }
    Iterator& operator--() { return (*this)--; }
    bool operator==(const Iterator& other) const;
    bool operator!=(const Iterator& other) const;

private:
    friend class Node;
    int m_type = 0;  // 0 none, 1 sequence, 2 map
    IteratorImp* m_imp = nullptr;
};

// The read-only form of `Iterator`.
class ConstIterator {
public:
    ConstIterator();
    ConstIterator(const ConstIterator& other);
    ConstIterator& operator=(const ConstIterator& other);
    ~ConstIterator();

    std::pair<const std::string&, const Node&> operator*();
    ConstIterator& operator++(int);
    ConstIterator& operator--(int);
    ConstIterator& operator++() { return (*this)++; }
    ConstIterator& operator--() { return (*this)--; }
    bool operator==(const ConstIterator& other) const;
    bool operator!=(const ConstIterator& other) const;

private:
    friend class Node;
    int m_type = 0;
    IteratorImp* m_imp = nullptr;
};

// One node of a YAML document tree: none, a sequence, a map (keys in byte-wise
// order) or a scalar text. A node owns its whole subtree. Changing the kind of a
// node deletes its previous content. Operations on the wrong kind never throw:
// they convert the node, do nothing or answer empty. Nodes are not synchronised,
// and out-of-range lookups hand out the process-wide `g_NoneNode`, so a document
// used by several threads needs outside locking.
class Node {
public:
    enum eType { None = 0, Sequence = 1, Map = 2, Scalar = 3 };

    Node();
    Node(const Node& other);  // deep copy
    Node(const std::string& value);
    Node(const char* value);  // a null pointer gives the empty text
    ~Node();

    eType Type() const;
    bool IsNone() const;
    bool IsSequence() const;
    bool IsMap() const;
    bool IsScalar() const;
    void Clear();

    // Element or entry count; 0 for none and scalar nodes.
    size_t Size() const;

    // These turn a node of another kind into an empty sequence first, then add a
    // none element and return it.
    Node& Insert(size_t index);
    Node& PushFront();
    Node& PushBack();

    // Remove one element of a sequence or one entry of a map; other kinds: nothing.
    // Erasing from a sequence leaves the other indices as they are.
    void Erase(size_t index);
    void Erase(const std::string& key);

    // Turns a non-sequence into an empty sequence, then returns the element with
    // that index; a missing index gives `g_NoneNode`, reset to none.
    Node& operator[](size_t index);
    // Turns a non-map into an empty map, then returns the entry, created as a none
    // node when missing.
    Node& operator[](const std::string& key);

    // The text of a scalar; the shared empty string for every other kind.
    const std::string& AsString() const;

    Node& operator=(const Node& other);  // clears, then deep-copies
    // A scalar takes the new text; any other node is cleared and becomes a scalar.
    Node& operator=(const std::string& value);
    Node& operator=(const char* value);

    Iterator Begin();
    ConstIterator Begin() const;
    Iterator End();
    ConstIterator End() const;

    // snake_case forms of the operations above.
    eType type() const { return Type(); }
    bool is_none() const { return IsNone(); }
    bool is_sequence() const { return IsSequence(); }
    bool is_map() const { return IsMap(); }
    bool is_scalar() const { return IsScalar(); }
    void clear() { Clear(); }
    size_t size() const { return Size(); }
    Node& insert(size_t index) { return Insert(index); }
    Node& push_front() { return PushFront(); }
    Node& push_back() { return PushBack(); }
    void erase(size_t index) { Erase(index); }
    void erase(const std::string& key) { Erase(key); }
    const std::string& as_string() const { return AsString(); }
    Iterator begin() { return Begin(); }
    ConstIterator begin() const { return Begin(); }
    Iterator end() { return End(); }
    ConstIterator end() const { return End(); }

private:
    struct Record;

    // Makes the node `type`, deleting the old content when the kind changes.
    TypeImp* ensure(eType type);

    Record* m_record;
};

// Handed out by out-of-range lookups and by dereferencing kind-0 iterators;
// reset to none each time.
extern Node g_NoneNode;
// The data of non-scalar nodes and the key of sequence elements.
extern const std::string g_EmptyString;

}  // namespace kel::util::Yaml
