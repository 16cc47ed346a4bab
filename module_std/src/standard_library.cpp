// The module's own definitions of the routines that the standard library's container
// templates keep out of line: the red-black tree steps behind std::map and std::set, the
// bucket-count policy behind std::unordered_map and std::unordered_set, and the byte hash of
// std::hash for strings. The C++ runtime's copies would run unmetered; these are module code,
// metered like the rest of it, and the version script keeps them local to the module.
//
// The tree follows the library's conventions: a header node whose parent is the root, whose
// left and right are the leftmost and rightmost nodes, and which is red (so that decrementing
// end() can tell it from the root); the root's parent is the header.
#include <bits/hash_bytes.h>
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

namespace std {

namespace {

using Node = _Rb_tree_node_base;

bool is_red(const Node* node) noexcept {
  return node != nullptr && node->_M_color == _S_red;
}

Node* leftmost_below(Node* node) noexcept {
  while (node->_M_left != nullptr) node = node->_M_left;
  return node;
}

Node* rightmost_below(Node* node) noexcept {
  while (node->_M_right != nullptr) node = node->_M_right;
  return node;
}

// Puts `replacement` where `node` hangs from its parent (or the root).
void replace_child(Node* node, Node* replacement, Node*& root) noexcept {
  if (node == root) {
    root = replacement;
  } else if (node == node->_M_parent->_M_left) {
    node->_M_parent->_M_left = replacement;
  } else {
    node->_M_parent->_M_right = replacement;
  }
}

void rotate_left(Node* node, Node*& root) noexcept {
  Node* pivot = node->_M_right;
  node->_M_right = pivot->_M_left;
  if (pivot->_M_left != nullptr) pivot->_M_left->_M_parent = node;
  pivot->_M_parent = node->_M_parent;
  replace_child(node, pivot, root);
  pivot->_M_left = node;
  node->_M_parent = pivot;
}

void rotate_right(Node* node, Node*& root) noexcept {
  Node* pivot = node->_M_left;
  node->_M_left = pivot->_M_right;
  if (pivot->_M_right != nullptr) pivot->_M_right->_M_parent = node;
  pivot->_M_parent = node->_M_parent;
  replace_child(node, pivot, root);
  pivot->_M_right = node;
  node->_M_parent = pivot;
}

Node* next_node(Node* node) noexcept {
  if (node->_M_right != nullptr) return leftmost_below(node->_M_right);
  Node* parent = node->_M_parent;
  while (node == parent->_M_right) {
    node = parent;
    parent = parent->_M_parent;
  }
  // From the rightmost node the climb ends at the header, unless the root is rightmost, in
  // which case it ends on the header with `parent` the root again.
  return node->_M_right != parent ? parent : node;
}

Node* previous_node(Node* node) noexcept {
  const bool is_header = node->_M_color == _S_red && node->_M_parent->_M_parent == node;
  if (is_header) return node->_M_right;  // end() steps back to the rightmost node
  if (node->_M_left != nullptr) return rightmost_below(node->_M_left);
  Node* parent = node->_M_parent;
  while (node == parent->_M_left) {
    node = parent;
    parent = parent->_M_parent;
  }
  return parent;
}

// Restores the red-black rules after the red leaf `node` was linked in.
void rebalance_after_insert(Node* node, Node*& root) noexcept {
  while (node != root && is_red(node->_M_parent)) {
    Node* parent = node->_M_parent;
    Node* grandparent = parent->_M_parent;
    const bool parent_is_left = parent == grandparent->_M_left;
    Node* uncle = parent_is_left ? grandparent->_M_right : grandparent->_M_left;
    if (is_red(uncle)) {
      parent->_M_color = _S_black;
      uncle->_M_color = _S_black;
      grandparent->_M_color = _S_red;
      node = grandparent;
      continue;
    }
    if (parent_is_left) {
      if (node == parent->_M_right) {
        node = parent;
        rotate_left(node, root);
      }
      node->_M_parent->_M_color = _S_black;
      grandparent->_M_color = _S_red;
      rotate_right(grandparent, root);
    } else {
      if (node == parent->_M_left) {
        node = parent;
        rotate_right(node, root);
      }
      node->_M_parent->_M_color = _S_black;
      grandparent->_M_color = _S_red;
      rotate_left(grandparent, root);
    }
  }
  root->_M_color = _S_black;
}

// Restores the red-black rules after a black node was removed above `node` (possibly null),
// whose parent is `parent`: `node` carries an extra black until it can be given away.
void rebalance_after_erase(Node* node, Node* parent, Node*& root) noexcept {
  while (node != root && !is_red(node)) {
    if (node == parent->_M_left) {
      Node* sibling = parent->_M_right;
      if (is_red(sibling)) {
        sibling->_M_color = _S_black;
        parent->_M_color = _S_red;
        rotate_left(parent, root);
        sibling = parent->_M_right;
      }
      if (!is_red(sibling->_M_left) && !is_red(sibling->_M_right)) {
        sibling->_M_color = _S_red;
        node = parent;
        parent = parent->_M_parent;
        continue;
      }
      if (!is_red(sibling->_M_right)) {
        sibling->_M_left->_M_color = _S_black;
        sibling->_M_color = _S_red;
        rotate_right(sibling, root);
        sibling = parent->_M_right;
      }
      sibling->_M_color = parent->_M_color;
      parent->_M_color = _S_black;
      if (sibling->_M_right != nullptr) sibling->_M_right->_M_color = _S_black;
      rotate_left(parent, root);
    } else {
      Node* sibling = parent->_M_left;
      if (is_red(sibling)) {
        sibling->_M_color = _S_black;
        parent->_M_color = _S_red;
        rotate_right(parent, root);
        sibling = parent->_M_left;
      }
      if (!is_red(sibling->_M_left) && !is_red(sibling->_M_right)) {
        sibling->_M_color = _S_red;
        node = parent;
        parent = parent->_M_parent;
        continue;
      }
      if (!is_red(sibling->_M_left)) {
        sibling->_M_right->_M_color = _S_black;
        sibling->_M_color = _S_red;
        rotate_left(sibling, root);
        sibling = parent->_M_left;
      }
      sibling->_M_color = parent->_M_color;
      parent->_M_color = _S_black;
      if (sibling->_M_left != nullptr) sibling->_M_left->_M_color = _S_black;
      rotate_right(parent, root);
    }
    break;
  }
  if (node != nullptr) node->_M_color = _S_black;
}

}  // namespace

_Rb_tree_node_base* _Rb_tree_increment(_Rb_tree_node_base* node) noexcept {
  return next_node(node);
}

const _Rb_tree_node_base* _Rb_tree_increment(const _Rb_tree_node_base* node) noexcept {
  return next_node(const_cast<Node*>(node));
}

_Rb_tree_node_base* _Rb_tree_decrement(_Rb_tree_node_base* node) noexcept {
  return previous_node(node);
}

const _Rb_tree_node_base* _Rb_tree_decrement(const _Rb_tree_node_base* node) noexcept {
  return previous_node(const_cast<Node*>(node));
}

void _Rb_tree_insert_and_rebalance(const bool insert_left, _Rb_tree_node_base* node,
                                   _Rb_tree_node_base* parent,
                                   _Rb_tree_node_base& header) noexcept {
  node->_M_parent = parent;
  node->_M_left = nullptr;
  node->_M_right = nullptr;
  node->_M_color = _S_red;
  // The library asks for a left insertion under the header when the tree is empty.
  if (insert_left) {
    parent->_M_left = node;
    if (parent == &header) {
      header._M_parent = node;
      header._M_right = node;
    } else if (parent == header._M_left) {
      header._M_left = node;
    }
  } else {
    parent->_M_right = node;
    if (parent == header._M_right) header._M_right = node;
  }
  rebalance_after_insert(node, header._M_parent);
}

_Rb_tree_node_base* _Rb_tree_rebalance_for_erase(_Rb_tree_node_base* const doomed,
                                                 _Rb_tree_node_base& header) noexcept {
  Node*& root = header._M_parent;
  Node*& leftmost = header._M_left;
  Node*& rightmost = header._M_right;

  // `moved` is the node that leaves its place: `doomed` itself when it has at most one child,
  // else its successor, which then takes doomed's place. `child` takes moved's place.
  Node* moved = doomed;
  if (doomed->_M_left != nullptr && doomed->_M_right != nullptr) {
    moved = leftmost_below(doomed->_M_right);
  }
  Node* child = moved->_M_left != nullptr ? moved->_M_left : moved->_M_right;
  Node* child_parent;

  if (moved != doomed) {
    doomed->_M_left->_M_parent = moved;
    moved->_M_left = doomed->_M_left;
    if (moved != doomed->_M_right) {
      child_parent = moved->_M_parent;
      if (child != nullptr) child->_M_parent = child_parent;
      child_parent->_M_left = child;
      moved->_M_right = doomed->_M_right;
      doomed->_M_right->_M_parent = moved;
    } else {
      child_parent = moved;
    }
    replace_child(doomed, moved, root);
    moved->_M_parent = doomed->_M_parent;
    std::swap(moved->_M_color, doomed->_M_color);  // the colour that leaves is doomed's now
  } else {
    child_parent = doomed->_M_parent;
    if (child != nullptr) child->_M_parent = child_parent;
    replace_child(doomed, child, root);
    if (leftmost == doomed) {
      leftmost = doomed->_M_right == nullptr ? doomed->_M_parent : leftmost_below(child);
    }
    if (rightmost == doomed) {
      rightmost = doomed->_M_left == nullptr ? doomed->_M_parent : rightmost_below(child);
    }
  }
  if (doomed->_M_color != _S_red) rebalance_after_erase(child, child_parent, root);
  return doomed;
}

unsigned int _Rb_tree_black_count(const _Rb_tree_node_base* node,
                                  const _Rb_tree_node_base* root) noexcept {
  if (node == nullptr) return 0;
  unsigned int count = 0;
  for (;; node = node->_M_parent) {
    if (node->_M_color == _S_black) ++count;
    if (node == root) return count;
  }
}

namespace __detail {

namespace {

// Bucket counts: primes about 2^(k/4) apart, so that a table grows by about 19% per step at
// least (the growth policy doubles).
constexpr std::size_t kBucketCounts[] = {
    2u,
    3u,
    5u,
    7u,
    11u,
    13u,
    17u,
    23u,
    29u,
    37u,
    41u,
    47u,
    59u,
    67u,
    79u,
    97u,
    109u,
    131u,
    157u,
    191u,
    223u,
    257u,
    307u,
    367u,
    431u,
    521u,
    613u,
    727u,
    863u,
    1031u,
    1223u,
    1451u,
    1723u,
    2053u,
    2437u,
    2897u,
    3449u,
    4099u,
    4871u,
    5801u,
    6899u,
    8209u,
    9743u,
    11587u,
    13781u,
    16411u,
    19489u,
    23173u,
    27581u,
    32771u,
    38971u,
    46349u,
    55109u,
    65537u,
    77951u,
    92683u,
    110221u,
    131101u,
    155887u,
    185369u,
    220447u,
    262147u,
    311747u,
    370759u,
    440893u,
    524309u,
    623521u,
    741457u,
    881779u,
    1048583u,
    1246997u,
    1482919u,
    1763491u,
    2097169u,
    2493949u,
    2965847u,
    3526987u,
    4194319u,
    4987901u,
    5931649u,
    7053971u,
    8388617u,
    9975803u,
    11863289u,
    14107921u,
    16777259u,
    19951597u,
    23726569u,
    28215809u,
    33554467u,
    39903197u,
    47453149u,
    56431657u,
    67108879u,
    79806341u,
    94906297u,
    112863217u,
    134217757u,
    159612679u,
    189812533u,
    225726419u,
    268435459u,
    319225391u,
    379625083u,
    451452839u,
    536870923u,
    638450719u,
    759250133u,
    902905657u,
    1073741827u,
    1276901429u,
    1518500279u,
    1805811341u,
    2147483659u,
    2553802871u,
    3037000507u,
    3611622607u,
    4294967311u,
    5107605691u,
    6074001001u,
    7223245229u,
    8589934609u,
    10215211387u,
    12148002047u,
    14446490449u,
    17179869209u,
    20430422699u,
    24296004011u,
    28892980877u,
    34359738421u,
    40860845437u,
    48592008053u,
    57785961671u,
    68719476767u,
    81721690807u,
    97184016049u,
    115571923303u,
    137438953481u,
    163443381373u,
    194368032011u,
    231143846587u,
    274877906951u,
    326886762733u,
    388736063999u,
    462287693167u,
    549755813911u,
    653773525393u,
    777472128049u,
    924575386373u,
    1099511627791u,
    1307547050819u,
    1554944255989u,
    1849150772699u,
    2199023255579u,
    2615094101561u,
    3109888512037u,
    3698301545321u,
    4398046511119u,
    5230188203153u,
    6219777023959u,
    7396603090651u,
    8796093022237u,
    10460376406273u,
    12439554047911u,
    14793206181251u,
    17592186044423u,
    20920752812489u,
    24879108095833u,
    29586412362491u,
    35184372088891u,
    41841505624973u,
    49758216191633u,
    59172824724919u,
    70368744177679u,
    83683011249917u,
    99516432383281u,
    118345649449813u,
    140737488355333u,
    167366022499847u,
    199032864766447u,
    236691298899683u,
    281474976710677u,
    334732044999557u,
    398065729532981u,
    473382597799229u,
    562949953421381u,
    669464089999087u,
    796131459065743u,
    946765195598473u,
    1125899906842679u,
    1338928179998197u,
    1592262918131449u,
    1893530391196921u,
    2251799813685269u,
    2677856359996339u,
    3184525836262943u,
    3787060782393821u,
    4503599627370517u,
    5355712719992603u,
    6369051672525833u,
    7574121564787633u,
    9007199254740997u,
    10711425439985201u,
    12738103345051607u,
    15148243129575289u,
    18014398509482143u,
    21422850879970409u,
    25476206690103097u,
    30296486259150569u,
    36028797018963971u,
    42845701759940789u,
    50952413380206277u,
    60592972518301033u,
    72057594037928017u,
    85691403519881611u,
    101904826760412407u,
    121185945036602129u,
    144115188075855881u,
    171382807039763141u,
    203809653520824899u,
    242371890073204189u,
    288230376151711813u,
    342765614079526259u,
    407619307041649517u,
    484743780146408269u,
    576460752303423619u,
    685531228159052423u,
    815238614083298983u,
    969487560292816531u,
    1152921504606847009u,
    1371062456318104843u,
    1630477228166598073u,
    1938975120585633047u,
    2305843009213693967u,
    2742124912636209673u,
    3260954456333195779u,
    3877950241171266059u,
    4611686018427388039u,
    5484249825272419379u,
    6521908912666391591u,
    7755900482342532131u,
    9223372036854775837u,
    10968499650544838657u,
    13043817825332783143u,
    15511800964685064227u,
};

std::size_t capped_product(std::size_t count, float factor) noexcept {
  const double product = static_cast<double>(count) * static_cast<double>(factor);
  constexpr double kCap = static_cast<double>(std::numeric_limits<std::size_t>::max());
  return product >= kCap ? std::numeric_limits<std::size_t>::max()
                         : static_cast<std::size_t>(product);
}

}  // namespace

std::size_t _Prime_rehash_policy::_M_next_bkt(std::size_t wanted) const {
  if (wanted <= 1) {
    _M_next_resize = capped_product(1, _M_max_load_factor);
    return 1;
  }
  const auto* found = std::lower_bound(std::begin(kBucketCounts), std::end(kBucketCounts), wanted);
  // Beyond the table no bucket array can be allocated anyway; the request then fails there.
  const std::size_t count = found == std::end(kBucketCounts) ? wanted : *found;
  _M_next_resize = capped_product(count, _M_max_load_factor);
  return count;
}

std::pair<bool, std::size_t> _Prime_rehash_policy::_M_need_rehash(std::size_t buckets,
                                                                  std::size_t elements,
                                                                  std::size_t inserted) const {
  const std::size_t wanted_elements = elements + inserted;
  if (wanted_elements <= _M_next_resize) return {false, 0};
  const double minimum_buckets =
      static_cast<double>(wanted_elements) / static_cast<double>(_M_max_load_factor);
  if (minimum_buckets >= static_cast<double>(buckets)) {
    const std::size_t grown = buckets > std::numeric_limits<std::size_t>::max() / _S_growth_factor
                                  ? buckets
                                  : buckets * _S_growth_factor;
    const std::size_t needed = capped_product(wanted_elements, 1.0F / _M_max_load_factor) + 1;
    return {true, _M_next_bkt(std::max(needed, grown))};
  }
  _M_next_resize = capped_product(buckets, _M_max_load_factor);
  return {false, 0};
}

}  // namespace __detail

namespace {

std::uint64_t load_word(const unsigned char* bytes) noexcept {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

std::uint64_t mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

// Eight bytes at a time, each word mixed into the state; the tail is zero-padded into one more
// word, and the length is folded in so that zero bytes at the end still change the hash.
std::size_t _Hash_bytes(const void* data, std::size_t length, std::size_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t state = seed ^ (length * 0x9e3779b97f4a7c15ULL);
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) state = mix(state ^ load_word(bytes + at));
  if (at < length) {
    unsigned char tail[8] = {};
    std::memcpy(tail, bytes + at, length - at);
    state = mix(state ^ load_word(tail));
  }
  return mix(state);
}

std::size_t _Fnv_hash_bytes(const void* data, std::size_t length, std::size_t seed) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::uint64_t hash = seed;
  for (std::size_t i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace std
