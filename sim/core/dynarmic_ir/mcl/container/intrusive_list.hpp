// Stand-in for mcl's intrusive list (see ../../README.md): declarations only.
// boardsim never uses an IR block's instruction list; any use fails to link.
#pragma once

#include <cstddef>
#include <iterator>

namespace mcl {

// Gives code that holds or names such a list complete types to compile against. A node carries its
// own links, which only derived classes can reach, and an iterator holds two untyped pointers. The
// list has no data members, so creating, copying or destroying one needs no function body from
// elsewhere.
template <typename T> class intrusive_list_node {
public:
    bool is_sentinel() const;

protected:
    intrusive_list_node* next_ = nullptr;
    intrusive_list_node* prev_ = nullptr;
    bool is_sentinel_ = false;
};

template <typename T> class intrusive_list_iterator {
public:
    using value_type = T;
    using reference = T&;
    using pointer = T*;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::bidirectional_iterator_tag;
    // Defaulted in place, so a default-constructed iterator links, unlike one made from a node;
    // both its pointers are null.
    intrusive_list_iterator() = default;
    explicit intrusive_list_iterator(T& node);
    reference operator*() const;
    pointer operator->() const;
    intrusive_list_iterator& operator++();
    intrusive_list_iterator& operator--();
    bool operator==(const intrusive_list_iterator&) const;
    bool operator!=(const intrusive_list_iterator&) const;

private:
    void* root_ = nullptr;
    void* node_ = nullptr;
};

// T may still be incomplete where a list is a class member: instantiating the list only declares
// functions that return references and iterators.
template <typename T> class intrusive_list {
public:
    using size_type = std::size_t;
    using iterator = intrusive_list_iterator<T>;
    using const_iterator = intrusive_list_iterator<const T>;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;
    bool empty() const;
    size_type size() const;
    T& front();
    const T& front() const;
    T& back();
    const T& back() const;
    iterator begin();
    const_iterator begin() const;
    iterator end();
    const_iterator end() const;
    reverse_iterator rbegin();
    const_reverse_iterator rbegin() const;
    reverse_iterator rend();
    const_reverse_iterator rend() const;
    const_iterator cbegin() const;
    const_iterator cend() const;
    const_reverse_iterator crbegin() const;
    const_reverse_iterator crend() const;
};

} // namespace mcl
