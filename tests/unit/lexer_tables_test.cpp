// The automaton tables checked against their definition: every byte's
// class and flags, probes of every row of the transition table (one byte of
// each listed group and of the other classes), and the per-state tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/lexer/lexer_tables.h"

namespace kiv::lexer {
namespace {

// Every byte by class, as the class table lists them.
TEST(LexerTables, EveryByteHasItsClass) {
  // ctrl gathers bytes 0x01 to 0x1F, leaving out tab, LF and CR because they belong to the blank
  // and line-feed classes. Byte 0 is also left out, since it is listed on its own as the end
  // class.
  std::string ctrl;
  for (int b = 1; b < 0x20; ++b)
    if (b != 9 && b != 10 && b != 13) ctrl += static_cast<char>(b);
  // other starts with the ASCII letters and punctuation that no single-byte class claims. bad
  // starts with bytes 0xC0 and 0xC1, and the loop below adds 0xF8 to 0xFF to it.
  std::string cont, other = "!&*?_`|~GHIJKLMNOPQRSUVWYZgijklmnopqrstuvwyz", bad = "\xC0\xC1";
  // cont runs from 0x7F through 0xBF, so this test expects DEL to share its class with the UTF-8
  // continuation bytes.
  for (int b = 0x7F; b <= 0xBF; ++b) cont += static_cast<char>(b);
  // Lead bytes 0xC2 to 0xF7 go into other, so the class table expects them in the same class as
  // plain word letters.
  for (int b = 0xC2; b <= 0xF7; ++b) other += static_cast<char>(b);
  for (int b = 0xF8; b <= 0xFF; ++b) bad += static_cast<char>(b);
  // Each entry pairs a set of bytes with the class that every byte in the set must map to.
  const std::vector<std::pair<std::string, int>> classes = {
      {"\t\r ", C_blank}, {"\n", C_lf}, {"123456789", C_digit}, {"0", C_zero}, {"[", C_lbracket},
      {"]", C_rbracket}, {"(", C_lparen}, {")", C_rparen}, {"{", C_lbrace}, {"}", C_rbrace}, {"\"", C_quote},
      {"#", C_hash}, {"'", C_apostrophe}, {":", C_colon}, {"xX", C_x}, {"T", C_T}, {"h", C_h}, {"e", C_e},
      {"E", C_E}, {"abcdf", C_hex}, {"ABCDF", C_HEX}, {"/", C_slash}, {"\\", C_backslash}, {"<", C_less},
      {">", C_greater}, {"=", C_equal}, {"%", C_percent}, {",", C_comma}, {";", C_semicolon}, {"@", C_at},
      {".", C_dot}, {"$", C_dollar}, {"+", C_plus}, {"-", C_minus}, {"^", C_caret}, {ctrl, C_ctrl},
      {cont, C_cont}, {other, C_other}, {bad, C_bad}, {std::string(1, '\0'), C_end}};
  // seen counts how many of the listed sets hold each byte value. Because the index comes from an
  // unsigned char, it always falls within the 256 slots.
  int seen[256] = {};
  for (const auto& [bytes, cls] : classes) {
    // Iterating as unsigned char keeps bytes 0x80 to 0xFF from turning into negative indices into
    // seen.
    for (unsigned char b : bytes) {
      EXPECT_EQ(class_of(b), cls) << "byte " << static_cast<int>(b);
      ++seen[b];
    }
  }
  // Requiring a count of exactly 1 for all 256 bytes fails on a byte missing from every set (count
  // 0) and on one listed under two classes (count 2). So the sets must split the whole byte range
  // with no overlap.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(seen[b], 1) << "byte " << b << " listed once";
}

// Flag bits are stored in kByteClass beside the class. This test separates them out and checks
// which bytes carry which flag.
TEST(LexerTables, FlagBitsOfBytes) {
  // Each byte is paired with the one flag value expected after the class bits are masked off. '+'
  // and '-' share F_sign, and 'e' and 'E' share F_exponent. For the UTF-8 lead ranges only the end
  // bytes are probed: 0xC2, 0xE0 and 0xEF for F_utf8_wide, and 0xF0 and 0xF7 for F_utf8_4.
  const std::vector<std::pair<uint8_t, uint32_t>> flags = {
      {'%', F_percent}, {'>', F_greater}, {'<', F_less},    {'+', F_sign},     {'-', F_sign},
      {0, F_nul},       {'#', F_hash},    {'e', F_exponent}, {'E', F_exponent}, {'\'', F_apostrophe},
      {':', F_colon},   {',', F_comma},   {'.', F_dot},     {'^', F_caret},    {0xC2, F_utf8_wide},
      {0xE0, F_utf8_wide}, {0xEF, F_utf8_wide}, {0xF0, F_utf8_4}, {0xF7, F_utf8_4}};
  // Masking with ~kClassMask drops the class part, so equality means this flag is set and no other
  // flag is.
  for (const auto& [byte, flag] : flags) EXPECT_EQ(kByteClass[byte] & ~kClassMask, flag) << "byte " << int(byte);
  // These bytes must carry no flag at all. They include letters, a digit, blanks, a continuation
  // byte, and 0xC1 and 0xF8, which sit just outside the lead-byte ranges.
  for (int b : std::initializer_list<int>{'a', '1', ' ', '\n', '[', '"', 0x80, 0xC1, 0xF8, 'x'})
    EXPECT_EQ(kByteClass[b] & ~kClassMask, 0u) << "byte " << int(b);
  // '{' must not carry F_braced_line.
  EXPECT_EQ(F_braced_line & kByteClass['{'], 0u);
}

// Probes "byte=target" per row; bytes are literal characters or one of the
// names below, END feeds the end class without a byte.
const char* const kRows[kWorkingStates] = {
    /*S0*/ "a=S52 SP=S0 LF=S0 CTL=S0 1=S23 0=S23 [=T3 ]=T4 (=T5 )=T6 {=T7 }=T2 \\=T2 CONT=T2 BAD=T2 \"=S2 #=S16 "
           "'=S51 :=S51 E=S40 A=S40 /=S13 <=S43 EQ=S58 %=S6 ,=T13 ;=S1 @=S57 .=S49 $=S36 +=S47 -=S47 END=T1 "
           "NUL=T1 x=S52 ^=S52 LEAD=S52",
    /*S1*/ "a=S1 LF=T12 END=T12 BAD=T2 ;=S1",
    /*S2*/ "a=S2 LF=T2 BAD=T2 END=T2 \"=T14 ^=S3 {=S2",
    /*S3*/ "a=S2 \"=S2 BAD=T2 END=T2",
    /*S4*/ "a=S4 {=T7 }=T8 ^=S5 BAD=T2 END=T2 LF=S4 \"=S4",
    /*S5*/ "}=S4 BAD=T2 END=T2",
    /*S6*/ "a=S7 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 }=T15 ;=T15 @=T15 CTL=T15 END=T15 {=S10 \"=S8 :=S54 %=S9 "
           "BAD=T2 /=S7",
    /*S7*/ "a=S7 SP=T20 LF=T20 [=T20 ]=T20 (=T20 )=T20 {=T20 }=T20 :=T20 ;=T20 @=T20 END=T20 \"=T2 BAD=T2 CTL=S7 "
           "%=S7",
    /*S8*/ "a=S8 LF=T2 BAD=T2 END=T2 \"=T20 SP=S8",
    /*S9*/ "a=S7 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 }=T15 \"=T15 \\=T15 ;=T15 CTL=T15 END=T15 {=S10 %=S9 "
           "BAD=T2 :=S7 @=S7",
    /*S10*/ "a=S10 }=S11 BAD=T2 END=T2 LF=S10",
    /*S11*/ "a=S10 }=S11 %=S12 BAD=T2 END=T2",
    /*S12*/ "a=T2 SP=T35 LF=T35 [=T35 ]=T35 (=T35 )=T35 {=T35 \"=T35 <=T35 ;=T35 CTL=T35 END=T35 %=S12 }=T2",
    /*S13*/ "a=S14 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 #=T15 ;=T15 @=T15 CTL=T15 END=T15 "
            ":=S53 /=S15 ,=T2 BAD=T2",
    /*S14*/ "a=S14 SP=T18 LF=T18 [=T18 ]=T18 (=T18 )=T18 {=T18 }=T18 \"=T18 /=T18 ;=T18 @=T18 CTL=T18 END=T18 "
            ":=T2 ,=T2 BAD=T2 #=S14",
    /*S15*/ "a=S52 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 #=T15 ;=T15 @=T15 CTL=T15 END=T15 "
            "/=S15 %=T2 ,=T2 $=T2 BAD=T2",
    /*S16*/ "a=S22 SP=T2 LF=T2 ]=T2 )=T2 }=T2 :=T2 <=T2 >=T2 ,=T2 BAD=T2 [=T9 (=S21 {=S17 \"=S19 ;=T16 @=T16 "
            "CTL=T16 END=T16 1=S22",
    /*S17*/ "SP=S17 LF=S17 1=S17 0=S17 x=S17 T=S17 h=S17 e=S17 E=S17 a=S17 A=S17 /=S17 EQ=S17 +=S17 g=S17 }=T21 "
            ";=S18 -=T2 \"=T2 CTL=T2 END=T2",
    /*S18*/ "a=S18 LF=S17 BAD=T2 END=T2",
    /*S19*/ "a=S19 \"=T19 ^=S20 BAD=T2 END=T2",
    /*S20*/ "a=S19 \"=S19 BAD=T2 END=T2",
    /*S21*/ "a=S21 )=T11 BAD=T2 END=T2 (=S21",
    /*S22*/ "a=S22 SP=T16 LF=T16 [=T16 ]=T16 (=T16 )=T16 {=T16 }=T16 \"=T16 ;=T16 @=T16 CTL=T16 END=T16 :=T2 "
            "/=T2 BAD=T2 #=S22",
    /*S23*/ "1=S23 0=S23 '=S23 #=S16 :=S31 x=S33 T=S30 /=S30 -=S30 h=S42 e=S26 E=S27 a=T2 \\=T2 >=T2 EQ=T2 $=T2 "
            "+=T2 ^=T2 CONT=T2 g=T2 BAD=T2 A=S39 %=T22 @=S56 .=S24 SP=T17 ,=T17 <=T17 END=T17",
    /*S24*/ "SP=T23 LF=T23 [=T23 ]=T23 (=T23 )=T23 {=T23 }=T23 \"=T23 /=T23 <=T23 ,=T23 ;=T23 CTL=T23 END=T23 "
            "1=S25 0=S25 '=S25 #=S28 x=S33 e=S26 E=S26 %=T22 a=T2 .=T2 :=T2",
    /*S25*/ "1=S25 '=S25 #=T2 T=T2 h=T2 a=T2 A=T2 \\=T2 >=T2 EQ=T2 $=T2 +=T2 -=T2 ^=T2 CONT=T2 g=T2 BAD=T2 x=S33 "
            "e=S26 E=S26 %=T22 @=S56 .=S29 SP=T23 END=T23 :=T23",
    /*S26*/ "SP=T23 LF=T23 [=T23 ]=T23 (=T23 )=T23 {=T23 }=T23 \"=T23 :=T23 /=T23 <=T23 ,=T23 ;=T23 CTL=T23 "
            "END=T23 1=S26 0=S26 +=S26 -=S26 @=S56 a=T2 e=T2",
    /*S27*/ "SP=T23 LF=T23 [=T23 ]=T23 (=T23 )=T23 {=T23 }=T23 \"=T23 :=T23 /=T23 <=T23 ,=T23 CTL=T23 END=T23 "
            "1=S27 0=S27 h=S42 E=S40 A=S40 %=T22 @=S56 .=S29 +=S26 -=S26 ;=T2 a=T2",
    /*S28*/ "1=T23 #=T2 '=T2 :=T2 %=T2 @=T2 $=T2 ^=T2 BAD=T2 x=S28 T=S28 h=S28 e=S28 E=S28 a=S28 A=S28 >=S28 "
            "EQ=S28 .=S28 +=S28 -=S28 CONT=S28 g=S28 SP=T24 END=T24 0=T24",
    /*S29*/ "SP=T25 LF=T25 [=T25 ]=T25 (=T25 )=T25 {=T25 }=T25 \"=T25 :=T25 /=T25 <=T25 ;=T25 CTL=T25 END=T25 "
            "1=S29 0=S29 .=S29 a=T2 ,=T2",
    /*S30*/ "a=S30 SP=T26 LF=T26 [=T26 ]=T26 (=T26 )=T26 {=T26 }=T26 \"=T26 <=T26 ;=T26 $=T26 CTL=T26 END=T26 "
            "%=T2 ,=T2 @=T2 ^=T2 CONT=T2 BAD=T2 :=S30 -=S30",
    /*S31*/ "1=S32 0=S32 a=T2 :=T2 END=T2",
    /*S32*/ "SP=T29 LF=T29 [=T29 ]=T29 (=T29 )=T29 {=T29 }=T29 \"=T29 /=T29 <=T29 ;=T29 CTL=T29 END=T29 1=S32 "
            "0=S32 :=S32 .=S32 a=T2 ,=T2",
    /*S33*/ "1=S34 0=S34 +=S34 -=S34 @=S56 a=T2 END=T2",
    /*S34*/ "SP=T27 LF=T27 [=T27 ]=T27 (=T27 )=T27 {=T27 }=T27 \"=T27 :=T27 /=T27 <=T27 ;=T27 CTL=T27 END=T27 "
            "1=S34 0=S34 e=S34 E=S34 .=S34 @=S56 a=T2 x=T2",
    /*S35*/ "SP=S35 1=S35 0=S35 ]=S35 #=S35 e=S35 E=S35 a=S35 A=S35 ,=S35 .=S35 +=S35 -=S35 g=S35 )=T28 LF=T2 "
            "TAB=S35 [=T2 END=T2 x=T2",
    /*S36*/ "1=S37 0=S37 a=T2 END=T2",
    /*S37*/ "SP=T30 LF=T30 [=T30 ]=T30 (=T30 )=T30 {=T30 }=T30 \"=T30 #=T30 :=T30 /=T30 <=T30 ;=T30 CTL=T30 "
            "END=T30 1=S37 0=S37 '=S37 .=S38 a=T2 ,=T2",
    /*S38*/ "SP=T30 LF=T30 [=T30 ]=T30 (=T30 )=T30 {=T30 }=T30 \"=T30 #=T30 :=T30 /=T30 <=T30 ;=T30 CTL=T30 "
            "END=T30 1=S38 0=S38 '=S38 .=T2 a=T2",
    /*S39*/ "1=S39 0=S39 E=S39 A=S39 h=S41 @=S56 a=T2 SP=T2 END=T2",
    /*S40*/ "SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 #=T15 \\=T15 ;=T15 CTL=T15 END=T15 1=S40 "
            "0=S40 E=S40 A=S40 :=S53 h=S41 /=T10 %=T2 ,=T2 BAD=T2 @=S56 $=S37 a=S52 g=S52",
    /*S41*/ "SP=T34 LF=T34 [=T34 ]=T34 (=T34 )=T34 {=T34 }=T34 \"=T34 \\=T34 ;=T34 CTL=T34 END=T34 #=T2 %=T2 "
            ",=T2 BAD=T2 :=S53 /=T10 @=S56 $=S37 a=S52 1=S52",
    /*S42*/ "SP=T34 LF=T34 [=T34 ]=T34 (=T34 )=T34 {=T34 }=T34 \"=T34 \\=T34 <=T34 ;=T34 CTL=T34 END=T34 /=T10 "
            "@=S56 $=S37 a=T2 1=T2",
    /*S43*/ "a=S44 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 ;=T15 CTL=T15 END=T15 '=S46 :=S53 "
            "<=S43 >=S52 EQ=S52 -=S52 BAD=T2 1=S44",
    /*S44*/ "a=S44 \"=S45 '=S46 >=T31 BAD=T2 END=T2 SP=S44",
    /*S45*/ "a=S45 \"=S44 BAD=T2 END=T2 >=S45",
    /*S46*/ "a=S46 '=S44 BAD=T2 END=T2 >=S46",
    /*S47*/ "a=S52 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 #=T15 \\=T15 ;=T15 CTL=T15 END=T15 "
            "1=S23 0=S23 '=T2 %=T2 ^=T2 BAD=T2 /=T10 .=S49 $=S37 +=S52",
    /*S48*/ "a=S52 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 #=T15 \\=T15 ;=T15 CTL=T15 END=T15 "
            "'=T2 %=T2 $=T2 ^=T2 BAD=T2 /=T10 1=S52",
    /*S49*/ "a=S52 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 #=T15 \\=T15 ;=T15 CTL=T15 END=T15 "
            "1=S50 0=S50 +=S50 -=S50 :=S53 /=T10 %=T2 ,=T2 $=T2 BAD=T2 @=S56",
    /*S50*/ "SP=T23 LF=T23 [=T23 ]=T23 (=T23 )=T23 {=T23 }=T23 \"=T23 :=T23 /=T23 <=T23 CTL=T23 END=T23 1=S50 "
            "0=S50 e=S50 E=S50 +=S50 -=S50 x=S33 %=T22 @=S56 a=T2 ;=T2 ,=T2",
    /*S51*/ "x=S52 T=S52 h=S52 e=S52 E=S52 a=S52 A=S52 >=S52 .=S52 ^=S52 CONT=S52 g=S52 /=S13 <=S43 EQ=S58 %=S54 "
            "+=S48 -=S48 1=T2 SP=T2 END=T2",
    /*S52*/ "a=S52 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 #=T15 \\=T15 <=T15 ;=T15 CTL=T15 "
            "END=T15 :=S53 /=T10 %=T2 ,=T2 BAD=T2 @=S56 $=S36 1=S52",
    /*S53*/ "a=S55 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 \\=T15 ;=T15 CTL=T15 END=T15 <=T2 "
            "BAD=T2 /=S55",
    /*S54*/ "SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \\=T15 ;=T15 CTL=T15 END=T15 %=S54 a=T2 \"=T2",
    /*S55*/ "a=S55 SP=T32 LF=T32 [=T32 ]=T32 (=T32 )=T32 {=T32 }=T32 \"=T32 \\=T32 <=T32 ;=T32 CTL=T32 END=T32 "
            ">=T2 ^=T2 BAD=T2 /=S55",
    /*S56*/ "a=S56 SP=T33 LF=T33 [=T33 ]=T33 (=T33 )=T33 {=T33 }=T33 \"=T33 /=T33 \\=T33 <=T33 ;=T33 CTL=T33 "
            "END=T33 #=T2 '=T2 :=T2 >=T2 EQ=T2 ,=T2 @=T2 $=T2 ^=T2 BAD=T2 .=S56",
    /*S57*/ "a=S57 SP=T36 LF=T36 [=T36 ]=T36 (=T36 )=T36 {=T36 }=T36 \"=T36 <=T36 ;=T36 CTL=T36 END=T36 #=T2 "
            "'=T2 \\=T2 >=T2 EQ=T2 ,=T2 @=T2 $=T2 ^=T2 BAD=T2 /=S57",
    /*S58*/ "a=S52 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 :=T15 \\=T15 ;=T15 CTL=T15 END=T15 "
            "#=T2 %=T2 ,=T2 @=T2 $=T2 BAD=T2 /=T10 EQ=S52",
    /*S59*/ "1=S60 0=S60 (=T5 )=T6 \"=S2 #=S63 '=S61 :=S61 x=S62 T=S62 h=S62 e=S62 E=S62 a=S62 A=S62 >=S62 "
            "EQ=S62 .=S62 CONT=S62 g=S62 <=S43 @=S57 $=S36 +=S64 -=S64 [=T2 SP=T2 END=T2 /=T2",
    /*S60*/ "SP=T17 LF=T17 [=T17 ]=T17 (=T17 )=T17 {=T17 }=T17 \"=T17 :=T17 /=T17 <=T17 ;=T17 CTL=T17 END=T17 "
            "1=S60 0=S60 '=S60 x=S33 e=S26 E=S26 %=T22 @=S56 .=S24 a=T2 ,=T2",
    /*S61*/ "x=S62 T=S62 h=S62 e=S62 E=S62 a=S62 A=S62 <=S62 >=S62 EQ=S62 .=S62 +=S62 -=S62 CONT=S62 g=S62 1=T2 "
            ":=T2 END=T2",
    /*S62*/ "a=S62 SP=T15 LF=T15 [=T15 ]=T15 (=T15 )=T15 {=T15 }=T15 \"=T15 :=T15 /=T15 \\=T15 ;=T15 CTL=T15 "
            "END=T15 #=T2 %=T2 ,=T2 BAD=T2 @=S56 $=S36 1=S62",
    /*S63*/ "a=S22 SP=T2 LF=T2 ]=T2 (=T2 )=T2 {=T2 }=T2 :=T2 /=T2 <=T2 >=T2 EQ=T2 ,=T2 ;=T2 @=T2 CTL=T2 BAD=T2 "
            "END=T2 [=S21 \"=S19 1=S22",
    /*S64*/ "1=S60 0=S60 #=T2 '=T2 <=T2 %=T2 ,=T2 ^=T2 BAD=T2 x=S62 T=S62 h=S62 e=S62 E=S62 a=S62 A=S62 >=S62 "
            "EQ=S62 .=S62 CONT=S62 g=S62 @=S56 $=S36 +=S64 -=S64 SP=T15 END=T15",
};

// Turns a probe name into the class it stands for. END returns C_end directly because it has no
// byte. A name found in the table is resolved by calling class_of on its sample byte. Any other
// name must be a single literal character. For example, "CONT" looks up 0x80 and returns
// class_of(0x80), which the class test pins to C_cont.
int probe_class(const std::string& name) {
  // These sample bytes stand for classes whose bytes are named in the rows instead of being
  // written literally.
  static const std::vector<std::pair<std::string, int>> named = {
      {"SP", ' '}, {"TAB", '\t'}, {"LF", '\n'}, {"CR", '\r'}, {"CTL", 1}, {"CONT", 0x80}, {"LEAD", 0xC3},
      {"BAD", 0xC0}, {"NUL", 0}, {"EQ", '='}};
  if (name == "END") return C_end;
  for (const auto& [n, byte] : named)
    if (n == name) return class_of(static_cast<uint8_t>(byte));
  // An unknown name longer than one character fails here, but its first byte is still probed, so
  // the row carries on.
  EXPECT_EQ(name.size(), 1u) << name;
  return class_of(static_cast<uint8_t>(name[0]));
}

// Decodes a target. "S52" returns working state 52, and "T15" returns kFinalBase + 15, which is
// the state index of final token 15.
int probe_target(const std::string& t) {
  // std::stoi throws if no digits follow the leading letter, which aborts the test.
  int n = std::stoi(t.substr(1));
  return t[0] == 'S' ? n : kFinalBase + n;
}

// Each row in kRows is checked only at the classes it lists. Classes that a row leaves out are
// covered only by the range check in the next test.
TEST(LexerTables, TransitionRowsByProbe) {
  for (int state = 0; state < kWorkingStates; ++state) {
    // The stream splits a row on whitespace, so each extraction yields one "name=target" probe.
    std::istringstream probes(kRows[state]);
    std::string probe;
    int count = 0;
    while (probes >> probe) {
      // Targets are only a letter followed by digits and never contain '=', so the last '=' is
      // always the separator.
      size_t eq = probe.rfind('=');
      ASSERT_NE(eq, std::string::npos) << probe;
      // The part before the separator goes to probe_class, and the part after it is decoded by
      // probe_target.
      int cls = probe_class(probe.substr(0, eq));
      EXPECT_EQ(next_state(state, cls), probe_target(probe.substr(eq + 1)))
          << "S" << state << " on " << probe.substr(0, eq);
      ++count;
    }
    // A row must hold at least three probes, so an empty or cut-short row cannot pass while
    // checking almost nothing.
    EXPECT_GT(count, 2) << "S" << state;
  }
}

// Every cell of the transition table is checked here, not just the probed ones.
TEST(LexerTables, TargetsAreStatesOrTokens) {
  for (int state = 0; state < kWorkingStates; ++state) {
    for (int cls = 0; cls < kClassCount; ++cls) {
      int next = next_state(state, cls);
      // A target is valid only if it is a working state below kWorkingStates, or a final state
      // strictly above kFinalBase and below kStateCount. An index equal to kFinalBase is rejected,
      // as is any index between kWorkingStates and kFinalBase.
      EXPECT_TRUE(next < kWorkingStates || (next > kFinalBase && next < kStateCount)) << state << "/" << cls;
    }
    // The end of input always ends a token.
    EXPECT_GT(next_state(state, C_end), kFinalBase) << "S" << state;
  }
}

// Checks the three per-index side tables that sit beside the transition table.
TEST(LexerTables, SkipLineAndDatatypeTables) {
  // Only state 0 is marked to skip. Every other state, including every final state, must hold 0.
  for (int s = 0; s < kStateCount; ++s) EXPECT_EQ(kSkip[s], s == 0 ? 1 : 0);
  // Only the line-feed class advances the line count. CR falls in the blank class and adds
  // nothing.
  for (int c = 0; c < kClassCount; ++c) EXPECT_EQ(kLineIncrement[c], c == C_lf ? 1 : 0);
  // Pairs each token with the datatype its final state reports. Openers, closers, comments, commas
  // and the end token map to 0. K_brace_close maps to T_string, and both K_special_float and
  // K_float map to T_float_.
  const std::vector<std::pair<int, int>> datatypes = {
      {K_end, 0}, {K_error, T_error}, {K_block_open, 0}, {K_block_close, 0}, {K_paren_open, 0},
      {K_paren_close, 0}, {K_brace_open, 0}, {K_brace_close, T_string}, {K_map_open, 0}, {K_path_slash, 0},
      {K_construct, 0}, {K_comment, 0}, {K_comma, 0}, {K_string, T_string}, {K_word, T_word},
      {K_issue, T_issue}, {K_integer, T_integer}, {K_refinement, T_refinement}, {K_char, T_char_},
      {K_file, T_file}, {K_binary, T_binary}, {K_percent, T_percent}, {K_float, T_float_},
      {K_special_float, T_float_}, {K_tuple, T_tuple}, {K_date, T_date}, {K_pair, T_pair},
      {K_point, T_point2d}, {K_time, T_time}, {K_money, T_money}, {K_tag, T_tag}, {K_url, T_url},
      {K_email, T_email}, {K_hex_integer, T_integer}, {K_raw_string, T_string}, {K_ref, T_ref}};
  // The size check makes sure every token has an entry here; ASSERT stops the test before the loop
  // if the counts differ.
  ASSERT_EQ(datatypes.size(), static_cast<size_t>(kTokenCount));
  // A final state sits at kFinalBase plus its token number, so the datatype of token t is read
  // from that index.
  for (const auto& [token, type] : datatypes) EXPECT_EQ(kStateDatatype[kFinalBase + token], type) << token;
  // Working states name what they read: a bad byte in a number is an
  // integer! error, in S0 it has no type (bad-char).
  EXPECT_EQ(kStateDatatype[0], 0);
  EXPECT_EQ(kStateDatatype[23], T_integer);
  EXPECT_EQ(kStateDatatype[2], T_string);
  // The path state 59 is expected to report T_path, in the same way that state 23 reports
  // T_integer and state 2 reports T_string.
  EXPECT_EQ(kStateDatatype[59], T_path);
}

}  // namespace
}  // namespace kiv::lexer
