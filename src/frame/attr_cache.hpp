// Attribute reads resolved once and reused while nothing they depend on
// changed, the way the interpreter's specialising instructions reuse a
// look-up: a value of a class (`cls.name`, or one a module derives from the
// class), an attribute kept in an instance's own __dict__, a method, an enum
// member's `value`, and what super() finds.
//
// Each is a read site, declared at namespace scope like vk::Name, and a thin
// use of the memo (frame/memo.hpp): what a read was resolved from is kept
// per thread with its types' tags and its dicts' watch count, and reused
// while they hold. A read gives exactly what the plain read gives: whenever
// something could intercept it, it steps aside and reads the ordinary way.
//
// Read modes, the same on every site: read() gives a new reference, hold()
// the value for a scope (vk::Held: without a reference of its own when this
// thread keeps it), peek() a borrowed value from an instance dict opened
// by the caller (vk::OwnDict), for comparing by identity, null when it is
// not had that way. Each may run code but peek().
#pragma once

#include "frame/calls.hpp"
#include "frame/constants.hpp"
#include "frame/dict_view.hpp"
#include "frame/memo.hpp"
#include "frame/ref.hpp"

namespace vk {

// What `cls.<name>` gives when the read is plain: the metaclass looks the
// name up the stock way (its __getattribute__ is type's own; a __getattr__
// beside it runs only for a missing attribute), has no data descriptor of
// that name, and the class (or a base) holds the name as a value without a
// __get__. A new reference; null, without an exception, whenever the read is
// not plain. Runs no code.
Owned plain_class_attr(PyObject* cls, PyObject* name);

// A value derived from a class, kept per thread while the class and its
// metaclass are the same objects with the same version tags: `cls.name`
// (vk::ClassAttr), or a table a module makes from a class's attributes.
class ClassValue {
 public:
  using Entry = Kept<2, 0, 1>;  // the class and its metaclass; the value
  // The value of `cls` to keep (a new reference), derived by look-ups that
  // run no code; `since` holds the tags read before them, and
  // `since.tagged()` tells, after them and before any code runs (a hash, an
  // __eq__), whether the class is still as it was. Empty without an
  // exception when there is nothing to keep (the caller reads plainly), with
  // one on failure.
  using Derive = Owned (*)(PyObject* cls, const ClassValue& site, const Entry& since);

  explicit ClassValue(Derive derive, const Name* name = nullptr) : derive_(derive), name_(name) {}
  ClassValue(const ClassValue&) = delete;
  ClassValue& operator=(const ClassValue&) = delete;

  // The kept value of `cls` for the scope of the Held; empty when there is
  // none to keep (with an exception when deriving it failed).
  Held hold(PyObject* cls) {
    Memo<Entry>* m = memo_.get();
    if (m)
      if (Entry* e = m->find([cls](const Entry& e) {
            return reinterpret_cast<PyObject*>(e.types[0]) == cls && e.types[1] == Py_TYPE(cls);
          }))
        return m->pin(e->value());
    return fill(m, cls);
  }
  // The attribute a derive reads, when it reads one.
  const Name& name() const { return *name_; }

 private:
  Held fill(Memo<Entry>* m, PyObject* cls);

  const Derive derive_;
  const Name* const name_;
  PerThread<Memo<Entry>> memo_;
};

// cls.<name>, kept while the read is plain (plain_class_attr).
class ClassAttr {
 public:
  explicit ClassAttr(const Name& name) : value_(plain_value, &name), name_(name) {}
  // getattr(cls, name): a new reference, or empty with the exception set.
  Owned read(PyObject* cls) {
    Held kept = value_.hold(cls);
    return kept ? ref(kept.get()) : getattr(cls, name_);
  }
  // The same for the scope of the Held (without a reference when kept).
  Held hold(PyObject* cls) {
    Held kept = value_.hold(cls);
    return kept ? std::move(kept) : Held(getattr(cls, name_));
  }

 private:
  static Owned plain_value(PyObject* cls, const ClassValue& site, const ClassValue::Entry& since);

  ClassValue value_;
  const Name& name_;
};

// obj.__dict__[name] for a few objects at a time, each kept while the
// object's dict is the one read and unchanged (watched): the values of
// objects many threads share, which a read then takes no reference to.
struct OwnEntries {
  using Entry = Kept<0, 1, 1>;  // the object's dict; the value
  Memo<Entry, 4> memo;

  // The value kept for obj, or null. Runs no code.
  PyObject* find(PyObject* obj) {
    PyObject* dict = compat::dict_in_place(obj);
    if (!dict) return nullptr;
    Entry* e = memo.find([dict](const Entry& e) { return e.dicts[0] == dict; });
    return e ? e->value() : nullptr;
  }
  // obj.__dict__[name], read under the dict's lock and kept when it can be:
  // 1 found (into value), 0 missing or no dict, -1 failed with the exception
  // set, -2 a dict that is not an exact dict.
  int read(PyObject* obj, PyObject* name, Owned& value);
  void clear() { memo.clear(); }
};

// What a read site reads from: each request's own objects (a record of the
// request: read in place), or objects that outlive requests and are read by
// many (a builder: its values are kept per thread while its dict is
// unchanged, which on every build costs less than finding the entry).
enum class Objects { per_request, long_lived };

// obj.<name>, taken straight from the instance's own __dict__ when that is
// what the read comes down to: the type's __getattribute__ is object's (a
// __getattr__ beside it runs only for a missing attribute) and no class in
// its MRO has the name (so no descriptor takes part). That is decided once
// per type and reused while the type keeps its tag; a missing entry, or any
// other type, reads the ordinary way. The entry is found by the index where
// it was found last (an index hint, checked against the key itself: see
// dict_view.hpp), as the interpreter's own attribute reads do, in the dict
// opened for it (vk::OwnDict). The values of long-lived objects, and without
// the interpreter lock those of objects another thread made, are kept per
// thread instead (OwnEntries), so that reading them takes no reference to
// a shared dict or value.
class InstanceAttr {
 public:
  explicit InstanceAttr(const Name& name, Objects objects = Objects::per_request)
      : name_(name), long_lived_(objects == Objects::long_lived) {}
  InstanceAttr(const InstanceAttr&) = delete;
  InstanceAttr& operator=(const InstanceAttr&) = delete;

  // getattr(obj, name): a new reference, or empty with the exception set.
  // `own` is obj's dict when the caller has opened it (several fields of
  // one record); otherwise the read opens it.
  Owned read(PyObject* obj);
  Owned read(PyObject* obj, OwnDict& own);
  // The same for the scope of the Held: without a reference of its own when
  // this thread keeps the value.
  Held hold(PyObject* obj);
  Held hold(PyObject* obj, OwnDict& own);
  // The value, borrowed, valid while `own` is open and nothing runs: read in
  // place, or the one this thread keeps; null, without an exception, when it
  // is not had that way (then read() it). For values the caller only
  // compares by identity, such as enum members every thread shares.
  PyObject* peek(PyObject* obj, OwnDict& own);

 private:
  using Plain = Kept<1, 0, 0>;  // the type, read plainly; index: where the entry was last
  struct State {
    Memo<Plain> plain;
    OwnEntries kept;
    void clear() {
      plain.clear();
      kept.clear();
    }
  };
  // The type's verdict, found or made; null when the read is not plain.
  Plain* plain(State* s, PyTypeObject* type) {
    if (!s) return nullptr;
    Plain* p = s->plain.find([type](const Plain& p) { return p.types[0] == type; });
    return p ? p : fill(*s, type);
  }
  Plain* fill(State& s, PyTypeObject* type);
  // Whether obj's values are kept per thread (see Objects), rather than read in place.
  bool kept_per_thread(PyObject* obj) const {
    return long_lived_ || !compat::owned_by_this_thread(obj);
  }
  // The entry at the hint, or found anew (the hint moved there).
  PyObject* in_place(Plain& p, PyObject* dict) {
    if (PyObject* value = dict_view::value_at(dict, p.index, name_)) return value;
    p.index = dict_view::index_of(dict, name_);
    return dict_view::value_at(dict, p.index, name_);
  }
  Owned read_in(Plain& p, PyObject* obj, PyObject* dict);
  Owned read_kept(State& s, PyObject* obj);

  const Name& name_;
  const bool long_lived_;
  PerThread<State> state_;
};

// obj.<name> as a method call looks it up (vk::get_method). When the type's
// __getattribute__ is object's own slot and the first class of its MRO with
// the name holds a method descriptor (a function or method of ours), that
// entry is kept per type and reused while the type keeps its tag; the
// instance's own __dict__, whose entry would come first, is looked at on
// every read, as the interpreter's own method look-up does, unless it is the
// dict last seen without the name and unchanged since (watched).
class MethodAttr {
 public:
  explicit MethodAttr(const Name& name) : name_(name) {}
  MethodAttr(const MethodAttr&) = delete;
  MethodAttr& operator=(const MethodAttr&) = delete;

  // What vk::get_method(obj, name, unbound) gives: a new reference and
  // whether it is to be called with obj first; empty with the exception set.
  Owned read(PyObject* obj, bool* unbound);
  // The same for the scope of the Held: the class's method without a
  // reference of its own (pinned) while obj's own dict is the one last seen
  // without the name and unchanged since.
  Held hold(PyObject* obj, bool* unbound) {
    State* s = state_.get();
    if (Found* f = found(s, Py_TYPE(obj))) {
      PyObject* now = compat::dict_in_place(obj);
      if (now && s->unshadowed.find([now](const Unshadowed& u) { return u.dicts[0] == now; })) {
        *unbound = true;
        return s->method.pin(f->value());
      }
    }
    return Held(read(obj, unbound));
  }

 private:
  using Found = Kept<1, 0, 1>;       // the type; the method its MRO gives
  using Unshadowed = Kept<0, 1, 0>;  // an instance's dict, seen without the name
  struct State {
    Memo<Found> method;
    Memo<Unshadowed> unshadowed;
    void clear() {
      method.clear();
      unshadowed.clear();
    }
  };
  static Found* found(State* s, PyTypeObject* type) {
    return s ? s->method.find([type](const Found& f) { return f.types[0] == type; }) : nullptr;
  }
  Found* fill(State& s, PyTypeObject* type);
  // Whether obj's own dict has the name (1, 0, -1 with an exception, -2 a
  // dict that is not an exact dict), and its entry when it has.
  int shadowed(State& s, PyObject* obj, Owned& entry);

  const Name& name_;
  PerThread<State> state_;
};

// What super(cls, self).<name> finds: the entry of the first class after
// `cls` in type(self)'s MRO whose own dict has the name, before binding
// (that depends only on type(self), which gets a new tag when any class of
// its MRO changes, and on cls). Used to run a known method's body directly.
class SuperAttr {
 public:
  explicit SuperAttr(const Name& name) : name_(name) {}
  SuperAttr(const SuperAttr&) = delete;
  SuperAttr& operator=(const SuperAttr&) = delete;

  // The entry (a new reference); empty, without an exception, when it is
  // not known this way (self not an instance of cls, a type without a tag,
  // no entry): the caller then reads through a real super object.
  Owned read(PyObject* cls, PyObject* self);

 private:
  using Found = Kept<1, 0, 2>;  // type(self); the entry, and cls
  const Name& name_;
  PerThread<Memo<Found>> memo_;
};

// member.value for an enum member. Enum's stock `value` is an enum.property
// whose fget returns self._value_; while the member's class and the
// property's class keep their tags, the property keeps that fget (its dict
// unchanged) and the fget its code, the answer is the member's own
// `_value_` entry, kept per member (OwnEntries) while the member's dict is
// unchanged. Anything else (a subclass's own `value`, a member named
// `value`, a metaclass or class hook, a data descriptor for `_value_`, no
// `_value_` entry) reads the ordinary way.
class EnumValue {
 public:
  EnumValue() = default;
  EnumValue(const EnumValue&) = delete;
  EnumValue& operator=(const EnumValue&) = delete;

  // getattr(member, "value"): a new reference, or empty with the exception set.
  Owned read(PyObject* member) {
    Held value = hold(member);
    return value ? ref(value.get()) : Owned();
  }
  // The same for the scope of the Held. `member` may be borrowed from a dict
  // opened in place: the read holds it before anything runs.
  Held hold(PyObject* member) {
    State* s = state_.get();
    if (s && stock(*s, member))
      if (PyObject* kept = s->kept.find(member)) return s->kept.memo.pin(kept);
    return hold_read(s, member);
  }

 private:
  // The member's type and enum.property; the property's own dict; the
  // property, its fget and the fget's code.
  using Stock = Kept<2, 1, 3>;
  struct State {
    Memo<Stock> stock;
    OwnEntries kept;
    void clear() {
      stock.clear();
      kept.clear();
    }
  };
  // The verdict that member.value is Enum's own, if kept and current.
  static Stock* stock(State& s, PyObject* member);
  Held hold_read(State* s, PyObject* member);
  static Stock* fill(State& s, PyObject* member);

  PerThread<State> state_;
};

}  // namespace vk
