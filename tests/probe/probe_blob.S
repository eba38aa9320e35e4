/* The pseudo-random block, generated at build time (PROBE_BLOB_FILE). */
  .section .probe_blob, "a"
  .balign 16
  .globl probe_blob_start
probe_blob_start:
  .incbin PROBE_BLOB_FILE
  .globl probe_blob_end
probe_blob_end:
  .section .note.GNU-stack, "", @progbits
