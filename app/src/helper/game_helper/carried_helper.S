/* The helper program's bytes, taken in whole at build time. */
    .section .rodata
    .balign 16
    .global halvern_carried_helper_start
    .global halvern_carried_helper_end
halvern_carried_helper_start:
    .incbin HALVERN_CARRIED_HELPER_FILE
halvern_carried_helper_end:
    .section .note.GNU-stack,"",@progbits
