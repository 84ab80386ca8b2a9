/*
 * Turns GraphQL source into syntax trees by recursive descent, with one token of lookahead.
 * ParseWhole drives each entry point: it loads the first token, runs one grammar method and
 * refuses leftover tokens. Grammar methods start with their first token current and leave the
 * token after their construct current. They share the lookahead token and a nesting counter, and
 * the first error is passed straight up, ending the parse.
 */
#include "engine/api/parser.h"

#include <fmt/format.h>

#include "engine/api/lexer.h"

namespace korvane::graphql {
namespace {

// Documents nested deeper than this are refused rather than recursed into.
constexpr int kMaxDepth = 512;

template <class T>
using Parsed = std::expected<T, GraphQLError>;

// Runs a step whose result is only success or failure and returns its error from the enclosing
// method. Only the error is moved out, so the enclosing method may return a different Parsed type.
// The do-while makes the macro a single statement.
#define GQL_TRY(expr)                                   \
  do {                                                  \
    if (auto gql_try_ = (expr); !gql_try_) {            \
      return std::unexpected(std::move(gql_try_.error())); \
    }                                                   \
  } while (0)

// Good for one parse: after an error the counter and current token are not restored.
class Parser {
 public:
  explicit Parser(std::string_view source) : lexer_(source) {}

  // Loads the first token. It must succeed before any grammar method runs, because they all look
  // at tok_ first.
  Parsed<void> Start() { return Advance(); }

  Parsed<graphql::Document> ParseDocumentBody() {
    graphql::Document doc;
    // The body runs before the end test, so a source with no definitions, even one of comments
    // alone, is an error at the end token.
    do {
      // A bare selection set is an operation without keyword, name, variables or directives, so
      // those members keep their defaults.
      if (Peek(Token::Kind::kBraceL)) {
        OperationNode op;
        op.loc = tok_.loc;
        auto set = SelectionSet();
        if (!set) return std::unexpected(set.error());
        op.selection_set = std::move(*set);
        doc.operations.push_back(std::move(op));
      } else if (PeekName("query") || PeekName("mutation") || PeekName("subscription")) {
        auto op = Operation();
        if (!op) return std::unexpected(op.error());
        doc.operations.push_back(std::move(*op));
      } else if (PeekName("fragment")) {
        auto frag = Fragment();
        if (!frag) return std::unexpected(frag.error());
        doc.fragments.push_back(std::move(*frag));
      } else {
        return Unexpected();
      }
    } while (!Peek(Token::Kind::kEnd));
    return doc;
  }

  // Builds the type from the inside out. For "[Int!]!" the inner call returns non-null Int, the
  // brackets wrap it in a list, and the last "!" wraps the list in non-null.
  Parsed<TypeNode> Type() {
    TypeNode type;
    type.loc = tok_.loc;
    if (Peek(Token::Kind::kBracketL)) {
      // The counter is lowered only on success. An early return leaves it raised, which does no
      // harm because an error ends the parse.
      if (++depth_ > kMaxDepth) return TooDeep();
      GQL_TRY(Advance());
      auto inner = Type();
      if (!inner) return inner;
      GQL_TRY(Expect(Token::Kind::kBracketR));
      --depth_;
      type.kind = TypeNode::Kind::kList;
      type.of = std::make_shared<TypeNode>(std::move(*inner));
    } else {
      auto name = Name();
      if (!name) return std::unexpected(name.error());
      type.name = std::move(*name);
    }
    // Tested once, so in "Int!!" the second "!" is left as the current token and the caller
    // rejects it.
    if (Peek(Token::Kind::kBang)) {
      GQL_TRY(Advance());
      TypeNode wrapped;
      wrapped.kind = TypeNode::Kind::kNonNull;
      // The location is copied before type is moved into the wrapper, so both nodes report the
      // same start.
      wrapped.loc = type.loc;
      wrapped.of = std::make_shared<TypeNode>(std::move(type));
      return wrapped;
    }
    return type;
  }

  // With is_const set, variables are refused at any depth, because the flag is handed on to list
  // items and object fields.
  Parsed<ValueNode> Value(bool is_const) {
    ValueNode v;
    v.loc = tok_.loc;
    switch (tok_.kind) {
      case Token::Kind::kDollar: {
        if (is_const) return Unexpected();
        GQL_TRY(Advance());
        auto name = Name();
        if (!name) return std::unexpected(name.error());
        v.kind = ValueNode::Kind::kVariable;
        v.text = std::move(*name);
        return v;
      }
      case Token::Kind::kInt:
      case Token::Kind::kFloat:
      case Token::Kind::kString:
      case Token::Kind::kBlockString:
        // Both string forms become kString, as the lexer has already decoded them. Numbers stay as
        // text, and their range is not checked here.
        v.kind = tok_.kind == Token::Kind::kInt     ? ValueNode::Kind::kInt
                 : tok_.kind == Token::Kind::kFloat ? ValueNode::Kind::kFloat
                                                    : ValueNode::Kind::kString;
        // The text must be taken before Advance, which overwrites tok_.
        v.text = std::move(tok_.value);
        GQL_TRY(Advance());
        return v;
      case Token::Kind::kName:
        // true, false and null reach the parser as plain names and get their meaning here. A
        // quoted "true" is a string token and never comes this way.
        if (tok_.value == "true" || tok_.value == "false") {
          v.kind = ValueNode::Kind::kBoolean;
          v.boolean = tok_.value == "true";
        } else if (tok_.value == "null") {
          v.kind = ValueNode::Kind::kNull;
        } else {
          v.kind = ValueNode::Kind::kEnum;
          v.text = std::move(tok_.value);
        }
        GQL_TRY(Advance());
        return v;
      case Token::Kind::kBracketL: {
        if (++depth_ > kMaxDepth) return TooDeep();
        GQL_TRY(Advance());
        v.kind = ValueNode::Kind::kList;
        // Items need no separator, since the lexer drops commas: [1 2] equals [1, 2], and [] gives
        // an empty list. If the input ends early, Value fails on the end token, so the loop cannot
        // run on.
        while (!Peek(Token::Kind::kBracketR)) {
          auto item = Value(is_const);
          if (!item) return item;
          v.items.push_back(std::move(*item));
        }
        GQL_TRY(Advance());
        --depth_;
        return v;
      }
      case Token::Kind::kBraceL: {
        if (++depth_ > kMaxDepth) return TooDeep();
        GQL_TRY(Advance());
        v.kind = ValueNode::Kind::kObject;
        // An empty object is accepted. Fields are kept in source order, and a repeated name is
        // stored twice rather than refused here.
        while (!Peek(Token::Kind::kBraceR)) {
          ObjectFieldNode field;
          field.loc = tok_.loc;
          auto name = Name();
          if (!name) return std::unexpected(name.error());
          field.name = std::move(*name);
          GQL_TRY(Expect(Token::Kind::kColon));
          auto value = Value(is_const);
          if (!value) return value;
          field.value = std::move(*value);
          v.fields.push_back(std::move(field));
        }
        GQL_TRY(Advance());
        --depth_;
        return v;
      }
      default:
        return Unexpected();
    }
  }

  bool AtEnd() const { return tok_.kind == Token::Kind::kEnd; }
  // Describes the current token, so it has to be called before that token's value is moved out.
  std::unexpected<GraphQLError> Unexpected() const {
    return std::unexpected(GraphQLError{
        fmt::format("Syntax Error: Unexpected {}.", tok_.Describe()), {tok_.loc}, nullptr});
  }

 private:
  bool Peek(Token::Kind kind) const { return tok_.kind == kind; }
  // Keywords are ordinary name tokens, so the kind is tested too; otherwise a string with the same
  // text would match.
  bool PeekName(std::string_view name) const {
    return tok_.kind == Token::Kind::kName && tok_.value == name;
  }

  // On a lexer error tok_ is not replaced, and the lexer's message and location are passed on as
  // they are.
  Parsed<void> Advance() {
    auto next = lexer_.Next();
    if (!next) return std::unexpected(std::move(next.error()));
    tok_ = std::move(*next);
    return {};
  }

  // Checks the current token and steps past it. On a mismatch nothing is consumed, and the error
  // points at the token found.
  Parsed<void> Expect(Token::Kind kind) {
    if (tok_.kind != kind) {
      return std::unexpected(GraphQLError{
          fmt::format("Syntax Error: Expected {}, found {}.", KindName(kind), tok_.Describe()),
          {tok_.loc},
          nullptr});
    }
    return Advance();
  }

  // Accepts any name, keywords included, so a field may be called query or on. Callers that must
  // exclude a word test for it first.
  Parsed<std::string> Name() {
    if (tok_.kind != Token::Kind::kName) {
      return std::unexpected(GraphQLError{
          fmt::format("Syntax Error: Expected Name, found {}.", tok_.Describe()), {tok_.loc},
          nullptr});
    }
    std::string name = std::move(tok_.value);
    GQL_TRY(Advance());
    return name;
  }

  std::unexpected<GraphQLError> TooDeep() const {
    return std::unexpected(GraphQLError{"Syntax Error: Document is nested too deeply.",
                                        {tok_.loc}, nullptr});
  }

  Parsed<OperationNode> Operation() {
    OperationNode op;
    op.loc = tok_.loc;
    // The caller has already matched one of the three keywords, so the last branch can only mean
    // subscription. The word is read before Advance replaces it.
    op.type = tok_.value == "query"      ? OperationNode::Type::kQuery
              : tok_.value == "mutation" ? OperationNode::Type::kMutation
                                         : OperationNode::Type::kSubscription;
    GQL_TRY(Advance());
    if (Peek(Token::Kind::kName)) {
      op.name = std::move(tok_.value);
      GQL_TRY(Advance());
    }
    if (Peek(Token::Kind::kParenL)) {
      GQL_TRY(Advance());
      // Parentheses may be left out but not left empty: "query ()" is refused at the closing one.
      if (Peek(Token::Kind::kParenR)) return Unexpected();
      while (!Peek(Token::Kind::kParenR)) {
        VariableDefinitionNode var;
        var.loc = tok_.loc;
        GQL_TRY(Expect(Token::Kind::kDollar));
        auto name = Name();
        if (!name) return std::unexpected(name.error());
        var.name = std::move(*name);
        GQL_TRY(Expect(Token::Kind::kColon));
        auto type = Type();
        if (!type) return std::unexpected(type.error());
        var.type = std::move(*type);
        if (Peek(Token::Kind::kEquals)) {
          GQL_TRY(Advance());
          // Defaults and the directives on a variable definition are constant, so they cannot
          // refer to other variables.
          auto value = Value(true);
          if (!value) return std::unexpected(value.error());
          var.default_value = std::move(*value);
        }
        GQL_TRY(Directives(true, var.directives));
        op.variables.push_back(std::move(var));
      }
      GQL_TRY(Advance());
    }
    GQL_TRY(Directives(false, op.directives));
    auto set = SelectionSet();
    if (!set) return std::unexpected(set.error());
    op.selection_set = std::move(*set);
    return op;
  }

  Parsed<FragmentNode> Fragment() {
    FragmentNode frag;
    frag.loc = tok_.loc;
    GQL_TRY(Advance());
    // A fragment may not be named "on", because "... on" in a selection starts a type condition
    // and such a fragment could never be spread.
    if (PeekName("on")) return Unexpected();
    auto name = Name();
    if (!name) return std::unexpected(name.error());
    frag.name = std::move(*name);
    if (!PeekName("on")) {
      return std::unexpected(GraphQLError{
          fmt::format("Syntax Error: Expected \"on\", found {}.", tok_.Describe()), {tok_.loc},
          nullptr});
    }
    GQL_TRY(Advance());
    frag.type_condition_loc = tok_.loc;
    auto type = Name();
    if (!type) return std::unexpected(type.error());
    frag.type_condition = std::move(*type);
    GQL_TRY(Directives(false, frag.directives));
    auto set = SelectionSet();
    if (!set) return std::unexpected(set.error());
    frag.selection_set = std::move(*set);
    return frag;
  }

  Parsed<void> Directives(bool is_const, std::vector<DirectiveNode>& out) {
    // Takes zero or more directives and appends them in source order, repeats included. Without an
    // "@" nothing is consumed.
    while (Peek(Token::Kind::kAt)) {
      DirectiveNode d;
      d.loc = tok_.loc;
      GQL_TRY(Advance());
      auto name = Name();
      if (!name) return std::unexpected(name.error());
      d.name = std::move(*name);
      GQL_TRY(Arguments(is_const, d.args));
      out.push_back(std::move(d));
    }
    return {};
  }

  Parsed<void> Arguments(bool is_const, std::vector<ArgumentNode>& out) {
    // Arguments are optional, so a missing parenthesis succeeds and leaves out as it was.
    if (!Peek(Token::Kind::kParenL)) return {};
    GQL_TRY(Advance());
    if (Peek(Token::Kind::kParenR)) return Unexpected();
    while (!Peek(Token::Kind::kParenR)) {
      ArgumentNode arg;
      arg.loc = tok_.loc;
      auto name = Name();
      if (!name) return std::unexpected(name.error());
      arg.name = std::move(*name);
      GQL_TRY(Expect(Token::Kind::kColon));
      auto value = Value(is_const);
      if (!value) return std::unexpected(value.error());
      arg.value = std::move(*value);
      out.push_back(std::move(arg));
    }
    return Advance();
  }

  Parsed<SelectionSetNode> SelectionSet() {
    SelectionSetNode set;
    set.loc = tok_.loc;
    // Selection sets, lists, objects and list types all draw on the same limit. Inside 500 open
    // selection sets an argument value may nest 12 levels deep; the 13th makes 513 and is refused.
    if (++depth_ > kMaxDepth) return TooDeep();
    GQL_TRY(Expect(Token::Kind::kBraceL));
    // Unlike a list or object value, a selection set must hold at least one item.
    if (Peek(Token::Kind::kBraceR)) return Unexpected();
    while (!Peek(Token::Kind::kBraceR)) {
      auto sel = Selection();
      if (!sel) return std::unexpected(sel.error());
      set.items.push_back(std::move(*sel));
    }
    GQL_TRY(Advance());
    --depth_;
    return set;
  }

  Parsed<SelectionNode> Selection() {
    SelectionNode sel;
    sel.loc = tok_.loc;
    if (Peek(Token::Kind::kSpread)) {
      GQL_TRY(Advance());
      // After the dots, a name other than "on" is a fragment spread. Anything else is an inline
      // fragment, whose type condition may be absent, as in "... @include(if: $x) { id }".
      if (Peek(Token::Kind::kName) && !PeekName("on")) {
        sel.kind = SelectionNode::Kind::kFragmentSpread;
        sel.name = std::move(tok_.value);
        GQL_TRY(Advance());
        GQL_TRY(Directives(false, sel.directives));
        return sel;
      }
      sel.kind = SelectionNode::Kind::kInlineFragment;
      if (PeekName("on")) {
        GQL_TRY(Advance());
        auto type = Name();
        if (!type) return std::unexpected(type.error());
        sel.type_condition = std::move(*type);
      }
    } else {
      auto name = Name();
      if (!name) return std::unexpected(name.error());
      sel.name = std::move(*name);
      // One token of lookahead cannot tell an alias from a field name, so the first name is stored
      // as the field and moved if a colon follows. "small: pic" ends with alias small and name
      // pic; the alias has to be taken before name is overwritten.
      if (Peek(Token::Kind::kColon)) {
        GQL_TRY(Advance());
        auto field = Name();
        if (!field) return std::unexpected(field.error());
        sel.alias = std::move(sel.name);
        sel.name = std::move(*field);
      }
      GQL_TRY(Arguments(false, sel.args));
    }
    GQL_TRY(Directives(false, sel.directives));
    // A field may end here without sub-selections. An inline fragment goes on to SelectionSet,
    // which reports the missing brace.
    if (sel.kind == SelectionNode::Kind::kField && !Peek(Token::Kind::kBraceL)) return sel;
    auto set = SelectionSet();
    if (!set) return std::unexpected(set.error());
    sel.has_selection_set = true;
    sel.selection_set = std::move(*set);
    return sel;
  }

  Lexer lexer_;
  // The current token, read but not yet consumed. Its value may have been moved out just before an
  // Advance.
  Token tok_;
  // Number of constructs now open. It bounds the recursion, and so the stack that a hostile or
  // broken document can use.
  int depth_ = 0;
};

// The lexer keeps a view of source, so the text must stay alive until this returns.
template <class T, class F>
Parsed<T> ParseWhole(std::string_view source, F&& parse) {
  Parser parser(source);
  GQL_TRY(parser.Start());
  auto result = parse(parser);
  if (!result) return result;
  // Matters for types and values, which stop after one construct: "Int Int" fails at the second
  // name. A document body already runs to the end token.
  if (!parser.AtEnd()) return parser.Unexpected();
  return result;
}

}  // namespace

std::expected<Document, GraphQLError> ParseDocument(std::string_view source) {
  return ParseWhole<graphql::Document>(source, [](Parser& p) { return p.ParseDocumentBody(); });
}

std::expected<TypeNode, GraphQLError> ParseType(std::string_view source) {
  return ParseWhole<TypeNode>(source, [](Parser& p) { return p.Type(); });
}

// Parses in constant mode, so "$x" or "[$x]" is a syntax error at the dollar sign.
std::expected<ValueNode, GraphQLError> ParseConstValue(std::string_view source) {
  return ParseWhole<ValueNode>(source, [](Parser& p) { return p.Value(true); });
}

}  // namespace korvane::graphql
