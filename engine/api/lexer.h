// Splits GraphQL source text into tokens, skipping white space, line terminators, commas,
// comments and a byte order mark.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/api/ast.h"

namespace korvane::graphql {

struct Token {
  enum class Kind {
    kEnd, kBang, kDollar, kAmp, kParenL, kParenR, kSpread, kColon, kEquals, kAt,
    kBracketL, kBracketR, kBraceL, kPipe, kBraceR, kName, kInt, kFloat, kString, kBlockString,
  };
  Kind kind = Kind::kEnd;
  Location loc;
  std::string value;  // name, number text, or decoded string value

  // How the token is named in a syntax error: `"{"`, `Name "query"`, `<EOF>`.
  std::string Describe() const;
};

const char* KindName(Token::Kind kind);

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  // The next token; an unreadable one is a "Syntax Error: ..." with its location.
  std::expected<Token, GraphQLError> Next();

 private:
  char Peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  bool AtEnd(size_t ahead = 0) const { return pos_ + ahead >= src_.size(); }
  int ColumnAt(size_t pos) const;
  void Advance(size_t n = 1) { pos_ += n; }
  void NewLine(size_t after) {
    line_++;
    line_start_ = after;
    column_pos_ = after;
    column_ = 1;
  }
  void SkipIgnored();
  std::unexpected<GraphQLError> ErrorAt(size_t pos, std::string what) const;
  std::expected<Token, GraphQLError> ReadNumber(size_t start);
  std::expected<Token, GraphQLError> ReadString(size_t start);
  std::expected<Token, GraphQLError> ReadBlockString(size_t start);
  // Moves the UTF-8 sequence at the current position into out; one that is not well-formed is an error.
  std::expected<void, GraphQLError> TakeUtf8(std::string& out);
  Location LocAt(size_t pos) const { return {line_, ColumnAt(pos)}; }

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  // The column of column_pos_ on the current line, so long lines are counted once.
  mutable size_t column_pos_ = 0;
  mutable int column_ = 1;
};

}  // namespace korvane::graphql
