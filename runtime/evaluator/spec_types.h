#pragma once

// Type blocks that several specs share. Only datatype words can appear in
// a spec here: the typeset words are made later, by the library.
// Every datatype a value can have, unset! included.
#define KIV_ANY_TYPE_SPEC                                                                                  \
  "[unset! datatype! none! logic! block! paren! string! file! url! char! integer! float! word! set-word! " \
  "lit-word! get-word! refinement! issue! native! action! op! function! path! lit-path! set-path! "        \
  "get-path! routine! bitset! triple! object! typeset! error! vector! hash! pair! percent! tuple! map! "   \
  "binary! time! tag! email! handle! date! port! money! ref! point2D! point3D! image! event!]"
// The series types.
#define KIV_SERIES_SPEC                                                                                     \
  "block! paren! path! lit-path! set-path! get-path! hash! string! file! url! tag! email! ref! binary! " \
  "vector! image!"
#define KIV_ANY_WORD_SPEC "word! set-word! lit-word! get-word!"
#define KIV_ANY_PATH_SPEC "path! lit-path! set-path! get-path!"
#define KIV_ANY_BLOCK_SPEC "block! paren! path! lit-path! set-path! get-path! hash!"
#define KIV_ANY_FUNCTION_SPEC "native! action! op! function! routine!"
