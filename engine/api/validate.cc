/*
 * Checks a parsed document against a finished schema and returns the errors found; an empty list
 * means it passed. Fragments are indexed by name and the nesting depth is bounded first, because
 * the later walks recurse. Operations and fragments are then each walked once, and every walk
 * notes its variable usages in a scope of its own. Last, the scopes of the fragments an operation
 * reaches are joined with its own, so that its variables are checked over everything it uses.
 */
#include "engine/api/validate.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "engine/api/coerce.h"
#include "engine/api/merge.h"

namespace korvane::graphql {
namespace {

// Whether a variable of type `var` may be used where `loc` is expected.
bool Compatible(const TypeNode& var, const TypeNode& loc) {
  // For "[Int!]!" used at "[Int]", the variable's outer non-null is dropped, the lists match, the
  // inner non-null is dropped and the names match. "Int" used at "Int!" fails at this first test.
  if (loc.kind == TypeNode::Kind::kNonNull) {
    if (var.kind != TypeNode::Kind::kNonNull) return false;
    return Compatible(*var.of, *loc.of);
  }
  if (var.kind == TypeNode::Kind::kNonNull) return Compatible(*var.of, loc);
  if (loc.kind == TypeNode::Kind::kList) {
    // A variable is not widened into a list: one of type "Int" is refused where "[Int]" is
    // expected.
    return var.kind == TypeNode::Kind::kList && Compatible(*var.of, *loc.of);
  }
  if (var.kind == TypeNode::Kind::kList) return false;
  return var.name == loc.name;
}

// The variable usages of one operation or one fragment. They are kept apart because a fragment can
// be reached from several operations, each with its own variable definitions.
struct Scope {
  std::vector<VariableUsage> usages;
};

// Keeps references to the schema and document, which must outlive it. Its maps and error list fill
// up during Run, so an object serves for one Run only.
class Validator {
 public:
  Validator(const Schema::Impl& schema, const Document& doc) : schema_(schema), doc_(doc) {}

  std::vector<GraphQLError> Run() {
    for (const FragmentNode& f : doc_.fragments) {
      // The first fragment with a name stays in the map; spreads of that name resolve to it, and
      // later ones are only reported.
      if (!fragments_.emplace(f.name, &f).second) {
        Error(fmt::format("There can be only one fragment named \"{}\".", f.name), {f.loc});
      }
    }
    // This error is returned alone, without those found so far, since no later walk may touch such
    // a document.
    if (auto too_deep = TooDeep()) return {*too_deep};
    // Must precede Operations and the loops below: it fills spread_edges_, which the reachability
    // search reads, and cyclic_, which the merge check is given.
    cyclic_ = FragmentCycles();
    Operations();
    std::map<std::string, Scope> fragment_scopes;
    for (const FragmentNode& f : doc_.fragments) {
      // The scope is created before the type is checked, so a fragment with a bad type condition
      // still has an empty one. Fragments of the same name share a scope.
      Scope& scope = fragment_scopes[f.name];
      const NamedType* t = schema_.Find(f.type_condition);
      if (t == nullptr) {
        Error(fmt::format("Unknown type \"{}\".", f.type_condition), {f.type_condition_loc});
        continue;
      }
      if (t->kind != NamedType::Kind::kObject) {
        Error(fmt::format("Fragment \"{}\" cannot condition on non composite type \"{}\".", f.name,
                          f.type_condition),
              {f.type_condition_loc});
        continue;
      }
      Directives(f.directives, "FRAGMENT_DEFINITION", scope);
      // The body of a fragment in a cycle is not walked, so its variable usages are not gathered.
      if (!cyclic_.contains(f.name)) SelectionSet(*t, f.selection_set, scope);
    }
    std::set<std::string> used;
    for (size_t i = 0; i < doc_.operations.size(); i++) {
      const OperationNode& op = doc_.operations[i];
      Scope& scope = op_scopes_[i];
      // Gather everything the operation reaches through fragments.
      std::vector<std::pair<std::string, Location>> direct;
      CollectSpreads(op.selection_set, direct);
      std::vector<std::string> pending;
      for (const auto& [name, loc] : direct) pending.push_back(name);
      std::set<std::string> reached;
      std::vector<VariableUsage> usages = scope.usages;
      // A worklist over the spread graph. Skipping names already reached makes it end even on a
      // cycle: if the operation spreads A, A spreads B and B spreads A, it stops with A and B
      // reached.
      while (!pending.empty()) {
        std::string name = pending.back();
        pending.pop_back();
        if (!reached.insert(name).second) continue;
        auto it = fragment_scopes.find(name);
        // Names of unknown fragments land here; SelectionSet has reported the spread already.
        if (it == fragment_scopes.end()) continue;
        usages.insert(usages.end(), it->second.usages.begin(), it->second.usages.end());
        for (const auto& [next, loc] : spread_edges_[name]) pending.push_back(next);
      }
      // Collected across all operations, so a fragment spread only by another unused fragment is
      // itself reported as unused.
      used.insert(reached.begin(), reached.end());
      Variables(op, usages);
    }
    for (const FragmentNode& f : doc_.fragments) {
      if (!used.contains(f.name)) {
        Error(fmt::format("Fragment \"{}\" is never used.", f.name), {f.loc});
      }
    }
    // A conflict can be found both from a field and from its parent; report it once.
    std::vector<GraphQLError> out;
    std::set<std::string> seen;
    for (GraphQLError& e : errors_) {
      // The key includes locations, so the same message at two places is kept twice. It is built
      // before the error is moved from.
      std::string key = e.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      if (seen.insert(key).second) out.push_back(std::move(e));
    }
    return out;
  }

 private:
  void Error(std::string message, std::vector<Location> locations) {
    errors_.push_back({std::move(message), std::move(locations), nullptr});
  }

  void Operations() {
    std::set<std::string> names;
    // Sized before the walk, so that index i is the scope of operation i here and in Run.
    op_scopes_.resize(doc_.operations.size());
    for (size_t i = 0; i < doc_.operations.size(); i++) {
      const OperationNode& op = doc_.operations[i];
      if (op.name.empty() && doc_.operations.size() > 1) {
        Error("This anonymous operation must be the only defined operation.", {op.loc});
      }
      if (!op.name.empty() && !names.insert(op.name).second) {
        Error(fmt::format("There can be only one operation named \"{}\".", op.name), {op.loc});
      }
      std::string root;
      const char* location = "QUERY";
      // For a subscription, or a mutation the schema lacks, the root type stays null: the
      // selection set is skipped, but the directives are still checked.
      switch (op.type) {
        case OperationNode::Type::kQuery: root = schema_.query_type; break;
        case OperationNode::Type::kMutation:
          root = schema_.mutation_type;
          location = "MUTATION";
          if (root.empty()) Error("Schema is not configured for mutations.", {op.loc});
          break;
        case OperationNode::Type::kSubscription:
          Error("Schema is not configured for subscriptions.", {op.loc});
          break;
      }
      const NamedType* t = root.empty() ? nullptr : schema_.Find(root);
      Directives(op.directives, location, op_scopes_[i]);
      if (t != nullptr) SelectionSet(*t, op.selection_set, op_scopes_[i]);
    }
  }

  // The parser bounds how deeply one definition nests, but a chain of fragment spreads can nest
  // without end, and every later rule and the executor recurse through it: such a document is
  // refused first, with the parser's bound counting every selection set on the way down.
  std::optional<GraphQLError> TooDeep() {
    auto refuse = [](Location loc) {
      return GraphQLError{"Document is nested too deeply through its fragments.", {loc}, nullptr};
    };
    for (const OperationNode& op : doc_.operations) {
      // The operation's own set is level 1, so 512 levels pass and 513 are refused.
      if (Height(op.selection_set, 1) > kMaxDepth) return refuse(op.loc);
    }
    // Fragments are measured on their own too, because Run also walks those that no operation
    // spreads.
    for (const FragmentNode& f : doc_.fragments) {
      if (FragmentHeight(f.name, 1) > kMaxDepth) return refuse(f.loc);
    }
    return std::nullopt;
  }

  // The levels from `set` down to its deepest selection set, following spreads (a fragment's set
  // is a level below the spread; a spread back into a fragment being measured is a cycle, reported
  // on its own, and counts nothing). The walk stops past the bound, so its own depth is bounded
  // too: `depth` is the level of `set`, and a walk past kMaxDepth answers kTooDeep (or more).
  int Height(const SelectionSetNode& set, int depth) {
    // Ends the recursion at level 513 however long the chain of spreads is. The answer already
    // counts as too deep, so the levels below need no measuring.
    if (depth > kMaxDepth) return kTooDeep;
    int below = 0;
    for (const SelectionNode& sel : set.items) {
      int h = 0;
      if (sel.kind == SelectionNode::Kind::kFragmentSpread) {
        // For { a { b } } the inner set answers 1 and the outer one 2; a leaf field leaves h at 0.
        h = FragmentHeight(sel.name, depth + 1);
      } else if (sel.has_selection_set || sel.kind == SelectionNode::Kind::kInlineFragment) {
        h = Height(sel.selection_set, depth + 1);
      }
      // The refusal is passed straight up, without adding a level or measuring the remaining
      // selections.
      if (h >= kTooDeep) return kTooDeep;
      below = std::max(below, h);
    }
    // Each h is below kTooDeep here, so the result is at most kTooDeep. Stacking remembered
    // heights therefore cannot overflow, and a sum that passes the bound is still caught one level
    // up.
    return below + 1;
  }

  // The levels of a fragment's selection set, at `depth`; each fragment is measured once.
  int FragmentHeight(const std::string& name, int depth) {
    auto f = fragments_.find(name);
    // An unknown fragment adds no levels; the missing name is reported later by SelectionSet.
    if (f == fragments_.end()) return 0;
    // The entry is made before the walk, so a spread that leads back to this fragment finds
    // kMeasuring and ends there instead of recursing forever.
    auto [known, fresh] = heights_.try_emplace(name, kMeasuring);
    // A remembered height ignores the current depth. The caller adds its own levels on the way up,
    // and the total is compared with the bound there.
    if (!fresh) return known->second == kMeasuring ? 0 : known->second;
    int h = Height(f->second->selection_set, depth);
    // The entry is left as kMeasuring, which does no harm: this answer travels up unchanged and
    // the whole document is refused.
    if (h >= kTooDeep) return kTooDeep;
    // The iterator is still valid although the walk may have added entries, because inserting into
    // a map does not move its nodes.
    known->second = h;
    return h;
  }

  // Names of fragments that spread themselves, directly or through others; each cycle is an error.
  std::set<std::string> FragmentCycles() {
    auto& edges = spread_edges_;
    // Every fragment gets an entry, even one without spreads, so a name missing from the map is an
    // unknown fragment.
    for (const FragmentNode& f : doc_.fragments) CollectSpreads(f.selection_set, edges[f.name]);
    std::set<std::string> cyclic, done;
    for (const FragmentNode& f : doc_.fragments) {
      if (done.contains(f.name)) continue;
      // Depth-first search from f; a spread back onto the path is a cycle.
      std::vector<std::string> path;
      std::vector<Location> spread_locs;
      // A std::function is used so that the lambda can call itself. Between calls, path holds the
      // fragments from f down to the current one, and spread_locs the spreads between them, one
      // fewer than path.
      std::function<void(const std::string&)> visit = [&](const std::string& name) {
        path.push_back(name);
        for (const auto& [next, loc] : edges[name]) {
          auto on_path = std::find(path.begin(), path.end(), next);
          if (on_path != path.end()) {
            // With A spreading B and B spreading A, the search stands at B with path [A, B]. The
            // locations are the spread of B and the spread back to A, and the message reads:
            // Cannot spread fragment "A" within itself via "B". A fragment that spreads itself
            // directly gives one location and no "via".
            std::vector<Location> locs(spread_locs.begin() + (on_path - path.begin()),
                                       spread_locs.end());
            locs.push_back(loc);
            std::string via;
            for (auto p = on_path + 1; p != path.end(); ++p) {
              via += (via.empty() ? " via " : ", ") + fmt::format("\"{}\"", *p);
            }
            Error(fmt::format("Cannot spread fragment \"{}\" within itself{}.", next, via), locs);
            // Only the fragments from the repeated one onwards are in the cycle; those before it
            // on the path merely lead there.
            for (auto p = on_path; p != path.end(); ++p) cyclic.insert(*p);
            continue;
          }
          // A finished fragment has had its cycles reported already. The test for unknown names
          // also keeps edges[next] from adding an entry for a fragment that does not exist.
          if (done.contains(next) || !edges.contains(next)) continue;
          spread_locs.push_back(loc);
          visit(next);
          spread_locs.pop_back();
        }
        path.pop_back();
        // Marked only once all its spreads are explored; marking it earlier would not let a
        // fragment still on the path be told from a finished one by this set.
        done.insert(name);
      };
      visit(f.name);
    }
    return cyclic;
  }

  // Enters nested selection sets but not the fragments it finds, so the result holds direct
  // spreads only. Repeated spreads are kept, each with its own location.
  static void CollectSpreads(const SelectionSetNode& set,
                             std::vector<std::pair<std::string, Location>>& out) {
    for (const SelectionNode& sel : set.items) {
      if (sel.kind == SelectionNode::Kind::kFragmentSpread) out.push_back({sel.name, sel.loc});
      if (sel.has_selection_set) CollectSpreads(sel.selection_set, out);
    }
  }

  // Takes the usages of the operation and of all fragments it reaches. Definitions are checked
  // first, then each usage against them, then definitions that no usage names.
  void Variables(const OperationNode& op, const std::vector<VariableUsage>& usages) {
    std::map<std::string, const VariableDefinitionNode*> defs;
    for (const VariableDefinitionNode& v : op.variables) {
      // The scope is thrown away: skip and include are not allowed on a variable definition, so
      // their arguments are never examined there.
      Scope ignored;
      Directives(v.directives, "VARIABLE_DEFINITION", ignored);
      // The first definition of a name is the one usages are checked against.
      if (!defs.emplace(v.name, &v).second) {
        Error(fmt::format("There can be only one variable named \"${}\".", v.name), {v.loc});
        continue;
      }
      const NamedType* t = schema_.Named(v.type);
      if (t == nullptr) {
        Error(fmt::format("Unknown type \"{}\".", Unwrap(v.type).name), {Unwrap(v.type).loc});
        continue;
      }
      if (!t->IsInput()) {
        Error(fmt::format("Variable \"${}\" cannot be non-input type \"{}\".", v.name,
                          v.type.ToString()),
              {v.type.loc});
        continue;
      }
      if (v.default_value) {
        auto ok = CoerceLiteral(schema_, v.type, *v.default_value, nullptr, nullptr);
        if (!ok) Error(ok.error().message, {ok.error().loc});
      }
    }
    std::set<std::string> used;
    for (const VariableUsage& u : usages) {
      const std::string& name = u.node->text;
      // Noted before the type checks, so a variable used in a wrong position is not also reported
      // as unused.
      used.insert(name);
      auto it = defs.find(name);
      if (it == defs.end()) {
        if (op.name.empty()) {
          Error(fmt::format("Variable \"${}\" is not defined.", name), {u.node->loc, op.loc});
        } else {
          Error(fmt::format("Variable \"${}\" is not defined by operation \"{}\".", name, op.name),
                {u.node->loc, op.loc});
        }
        continue;
      }
      const VariableDefinitionNode& def = *it->second;
      const NamedType* var_named = schema_.Named(def.type);
      if (var_named == nullptr || !var_named->IsInput()) continue;  // reported above
      TypeNode var_type = def.type;
      // A default of null does not count, since it would put null into the non-null position.
      bool has_default = def.default_value && def.default_value->kind != ValueNode::Kind::kNull;
      // With "$n: Int = 5" used at "Int!", the type is taken as "Int!" and passes. An argument's
      // own default has the same effect; without either, Compatible refuses it.
      if (u.type.kind == TypeNode::Kind::kNonNull && var_type.kind != TypeNode::Kind::kNonNull &&
          (has_default || u.location_has_default)) {
        // A nullable variable with a default may fill a non-null position.
        TypeNode wrapped;
        wrapped.kind = TypeNode::Kind::kNonNull;
        wrapped.of = std::make_shared<TypeNode>(var_type);
        var_type = std::move(wrapped);
      }
      if (!Compatible(var_type, u.type)) {
        // The wrapping was done on a copy, so the message shows the type as the query declares it.
        Error(fmt::format("Variable \"${}\" of type \"{}\" used in position expecting type \"{}\".",
                          name, def.type.ToString(), u.type.ToString()),
              {def.loc, u.node->loc});
      }
    }
    for (const VariableDefinitionNode& v : op.variables) {
      if (used.contains(v.name)) continue;
      if (op.name.empty()) {
        Error(fmt::format("Variable \"${}\" is never used.", v.name), {v.loc});
      } else {
        Error(fmt::format("Variable \"${}\" is never used in operation \"{}\".", v.name, op.name),
              {v.loc});
      }
    }
  }

  void Directives(const std::vector<DirectiveNode>& directives, const char* location,
                  Scope& scope) {
    std::set<std::string> seen;
    for (const DirectiveNode& d : directives) {
      // An unknown or misplaced directive is reported once and its arguments are left alone.
      if (d.name != "skip" && d.name != "include") {
        Error(fmt::format("Unknown directive \"@{}\".", d.name), {d.loc});
        continue;
      }
      std::string_view loc = location;
      if (loc != "FIELD" && loc != "FRAGMENT_SPREAD" && loc != "INLINE_FRAGMENT") {
        Error(fmt::format("Directive \"@{}\" may not be used on {}.", d.name, location), {d.loc});
        continue;
      }
      // There is no skip to the next directive here, so a repeated one still has its arguments
      // checked and its variables counted as used.
      if (!seen.insert(d.name).second) {
        Error(fmt::format("The directive \"@{}\" can only be used once at this location.", d.name),
              {d.loc});
      }
      Arguments(DirectiveArgs(), d.args, fmt::format("directive \"@{}\"", d.name),
                fmt::format("Directive \"@{}\"", d.name), d.loc, scope);
    }
  }

  // Checks given arguments against definitions. `on` names the owner in "Unknown argument"
  // messages, `owner` starts the "is required" ones.
  void Arguments(const std::vector<InputValueDef>& defs, const std::vector<ArgumentNode>& given,
                 const std::string& on, const std::string& owner, Location loc, Scope& scope) {
    std::set<std::string> seen;
    for (const ArgumentNode& a : given) {
      // Only the first argument of a name is checked against its definition; the repeats are
      // reported and passed over.
      if (!seen.insert(a.name).second) {
        Error(fmt::format("There can be only one argument named \"{}\".", a.name), {a.loc});
        continue;
      }
      const InputValueDef* def = nullptr;
      for (const InputValueDef& d : defs) {
        if (d.name == a.name) def = &d;
      }
      if (def == nullptr) {
        Error(fmt::format("Unknown argument \"{}\" on {}.", a.name, on), {a.loc});
        continue;
      }
      // No variable values exist yet, so usages are collected in the scope and checked later for
      // each operation. The last argument says whether the position has a default, which lets a
      // nullable variable fill a non-null argument.
      auto ok = CoerceLiteral(schema_, def->type, a.value, nullptr, &scope.usages,
                              def->default_value.has_value());
      if (!ok) Error(ok.error().message, {ok.error().loc});
    }
    for (const InputValueDef& d : defs) {
      // An argument is required when it is non-null and has no default. One that was given with a
      // bad value is in seen, so it is not also reported as missing.
      if (d.type.kind != TypeNode::Kind::kNonNull || d.default_value || seen.contains(d.name)) {
        continue;
      }
      Error(fmt::format("{} argument \"{}\" of type \"{}\" is required, but it was not provided.",
                        owner, d.name, d.type.ToString()),
            {loc});
    }
  }

  // Walks the set with the type it selects from. The body of a spread fragment is not entered,
  // because Run walks each fragment once against its own type; inline fragments are entered here.
  void SelectionSet(const NamedType& type, const SelectionSetNode& set, Scope& scope) {
    for (const SelectionNode& sel : set.items) {
      switch (sel.kind) {
        case SelectionNode::Kind::kField: FieldSelection(type, sel, scope); break;
        case SelectionNode::Kind::kFragmentSpread: {
          Directives(sel.directives, "FRAGMENT_SPREAD", scope);
          auto it = fragments_.find(sel.name);
          if (it == fragments_.end()) {
            Error(fmt::format("Unknown fragment \"{}\".", sel.name), {sel.loc});
            break;
          }
          const std::string& cond = it->second->type_condition;
          const NamedType* t = schema_.Find(cond);
          // The schema holds one NamedType for each name, so comparing addresses compares types. A
          // type condition that is unknown or not an object is reported at the fragment's
          // definition instead.
          if (t != nullptr && t->kind == NamedType::Kind::kObject && t != &type) {
            Error(fmt::format("Fragment \"{}\" cannot be spread here as objects of type \"{}\" "
                              "can never be of type \"{}\".",
                              sel.name, type.name, cond),
                  {sel.loc});
          }
          break;
        }
        case SelectionNode::Kind::kInlineFragment: {
          Directives(sel.directives, "INLINE_FRAGMENT", scope);
          // Without a type condition an inline fragment selects from the enclosing type.
          const NamedType* t = &type;
          if (!sel.type_condition.empty()) {
            t = schema_.Find(sel.type_condition);
            if (t == nullptr) {
              Error(fmt::format("Unknown type \"{}\".", sel.type_condition), {sel.loc});
              break;
            }
            if (t->kind != NamedType::Kind::kObject) {
              Error(fmt::format("Fragment cannot condition on non composite type \"{}\".",
                                sel.type_condition),
                    {sel.loc});
              break;
            }
            // Only object types reach this point, and two different object types share no objects,
            // so the body could never apply and is not walked.
            if (t != &type) {
              Error(fmt::format("Fragment cannot be spread here as objects of type \"{}\" can "
                                "never be of type \"{}\".",
                                type.name, sel.type_condition),
                    {sel.loc});
              break;
            }
          }
          SelectionSet(*t, sel.selection_set, scope);
          break;
        }
      }
    }
    // Runs for every selection set on the way back up. fragments_ and cyclic_ must be complete by
    // then, which the order in Run ensures.
    for (GraphQLError& e : CheckFieldMerging(schema_, fragments_, cyclic_, type, {&set})) {
      errors_.push_back(std::move(e));
    }
  }

  void FieldSelection(const NamedType& type, const SelectionNode& sel, Scope& scope) {
    Directives(sel.directives, "FIELD", scope);
    // Handled before the lookup because Finish refuses field names that start with "__", so
    // FindField could never find it.
    if (sel.name == "__typename") {
      // The empty definition list makes any argument an unknown one.
      Arguments({}, sel.args, fmt::format("field \"{}.__typename\"", type.name),
                "Field \"__typename\"", sel.loc, scope);
      if (sel.has_selection_set) {
        Error("Field \"__typename\" must not have a selection since type \"String!\" has no "
              "subfields.",
              {sel.loc});
      }
      return;
    }
    const FieldDef* field = type.FindField(sel.name);
    if (field == nullptr) {
      Error(fmt::format("Cannot query field \"{}\" on type \"{}\".", sel.name, type.name),
            {sel.loc});
      return;
    }
    Arguments(field->args, sel.args, fmt::format("field \"{}.{}\"", type.name, sel.name),
              fmt::format("Field \"{}\"", sel.name), sel.loc, scope);
    const NamedType* result = schema_.Named(field->type);
    // The result is not null, because Finish accepted the field only after finding its type. It is
    // also not an input object, so past this test it is an object.
    if (result->IsLeaf()) {
      if (sel.has_selection_set) {
        Error(fmt::format("Field \"{}\" must not have a selection since type \"{}\" has no "
                          "subfields.",
                          sel.name, field->type.ToString()),
              {sel.loc});
      }
      return;
    }
    // Without a selection there is nothing to walk, and the reply would have no fields to show for
    // the object.
    if (!sel.has_selection_set) {
      Error(fmt::format("Field \"{}\" of type \"{}\" must have a selection of subfields. Did you "
                        "mean \"{} {{ ... }}\"?",
                        sel.name, field->type.ToString(), sel.name),
            {sel.loc});
      return;
    }
    SelectionSet(*result, sel.selection_set, scope);
  }

  const Schema::Impl& schema_;
  const Document& doc_;
  // kTooDeep is the smallest height that is refused. A measured height is at least 1, so
  // kMeasuring cannot be mistaken for one.
  static constexpr int kMaxDepth = 512;
  static constexpr int kTooDeep = kMaxDepth + 1;
  static constexpr int kMeasuring = -1;

  // The pointers lead into doc_.fragments, which must not change while the validator lives.
  std::map<std::string, const FragmentNode*> fragments_;
  std::map<std::string, int> heights_;  // FragmentHeight by fragment, kMeasuring while it is measured
  std::vector<Scope> op_scopes_;
  std::vector<GraphQLError> errors_;
  std::set<std::string> cyclic_;
  // Fragment name → the fragments it spreads, anywhere inside it.
  std::map<std::string, std::vector<std::pair<std::string, Location>>> spread_edges_;
};

}  // namespace

// The arguments shared by skip and include: a single "if" of type "Boolean!" with no default, so
// Arguments reports it when it is left out. The list is built on first use, once even with several
// threads, and the reference stays valid for the rest of the program.
const std::vector<InputValueDef>& DirectiveArgs() {
  static const std::vector<InputValueDef> args = [] {
    TypeNode boolean;
    boolean.name = "Boolean";
    TypeNode non_null;
    non_null.kind = TypeNode::Kind::kNonNull;
    non_null.of = std::make_shared<TypeNode>(boolean);
    return std::vector<InputValueDef>{{"if", non_null, std::nullopt}};
  }();
  return args;
}

// Each call makes its own Validator, so nothing carries over between documents. The schema must
// have been through Finish, since the walk reads its prepared fields.
std::vector<GraphQLError> Validate(const Schema::Impl& schema, const Document& doc) {
  return Validator(schema, doc).Run();
}

}  // namespace korvane::graphql
