; Blocks that run one for one with an earlier block, with no flush point between, share its
; update: the block map lists them with "into" and the carrying block, and the folded block
; adds nothing of its own. Promotion folds the entry's amounts into constants of the phis.

declare void @g()

; Both arms lead to the join, which runs once per entry: its update moves into the entry's
; (costs 2 + 2, constants XORed), so the arms see 4 + 2 pending and the join only flushes.
; MAP-LABEL: function diamond
; MAP-NEXT: block 0 2 ce371a130f9d1614{{$}}
; MAP-NEXT: block 1 2 bfbe215c63b3224d{{$}}
; MAP-NEXT: block 2 2 d0d558d28ddfa27a{{$}}
; MAP-NEXT: block 3 2 e0f52c2fda36bc50 into 0
; CHECK-LABEL: define i64 @diamond(
; CHECK: join:
; CHECK-NEXT: phi i64 [ -7963464336958519287, %left ], [ -137519293646239682, %right ]
; CHECK-NEXT: phi i64 [ 6, %left ], [ 6, %right ]
; CHECK-NEXT: %m = phi
; CHECK-NEXT: %j = xor i64 %m, 5
; CHECK-NEXT: load i64, i64* @__thread_local_fuel_used
define i64 @diamond(i64 %x, i1 %c) {
entry:
  %a0 = mul i64 %x, 3
  br i1 %c, label %left, label %right
left:
  %l = add i64 %a0, 1
  br label %join
right:
  %r = sub i64 %a0, 1
  br label %join
join:
  %m = phi i64 [ %l, %left ], [ %r, %right ]
  %j = xor i64 %m, 5
  ret i64 %j
}

; A call in one arm flushes between the entry and the join: the join keeps its own update.
; MAP-LABEL: function diamond_call
; MAP-NEXT: block 0 2 5e0b26d15b57a292{{$}}
; MAP-NEXT: block 1 3 8f61cd05462c2a41{{$}}
; MAP-NEXT: block 2 2 9a16967691a98969{{$}}
; MAP-NEXT: block 3 2 b2c078a846072e65{{$}}
; CHECK-LABEL: define i64 @diamond_call(
; CHECK: join:
; CHECK: add i64 %vemt.fuel.0, 2
; CHECK-NEXT: xor i64 %vemt.signature.0, -5566316475305218459
define i64 @diamond_call(i64 %x, i1 %c) {
entry:
  %a0 = mul i64 %x, 3
  br i1 %c, label %left, label %right
left:
  %l = add i64 %a0, 1
  call void @g()
  br label %join
right:
  %r = sub i64 %a0, 1
  br label %join
join:
  %m = phi i64 [ %l, %left ], [ %r, %right ]
  %j = xor i64 %m, 5
  ret i64 %j
}

; The loop body runs any number of times per entry: it keeps its update. The exit, past the
; loop, runs once per entry and folds into it.
; MAP-LABEL: function inner_loop
; MAP-NEXT: block 0 2 df85db7c4d412df7{{$}}
; MAP-NEXT: block 1 3 c845a16797da3467{{$}}
; MAP-NEXT: block 2 2 e4dc469fcb27de45 into 0
; CHECK-LABEL: define i64 @inner_loop(
; CHECK: loop:
; CHECK-NEXT: phi i64 [ 4276622921703027634, %entry ]
; CHECK-NEXT: phi i64 [ 4, %entry ]
; CHECK-NEXT: %i = phi
; CHECK-NEXT: add i64 %vemt.fuel.0, 3
; CHECK-NEXT: xor i64 %vemt.signature.0, -4015626026429565849
; CHECK: exit:
; CHECK-NEXT: %r = mul i64 %next, 7
; CHECK-NEXT: load i64, i64* @__thread_local_fuel_used
define i64 @inner_loop(i64 %n) {
entry:
  %start = mul i64 %n, 3
  br label %loop
loop:
  %i = phi i64 [ %start, %entry ], [ %next, %loop ]
  %next = add i64 %i, 1
  %done = icmp eq i64 %next, %n
  br i1 %done, label %exit, label %loop
exit:
  %r = mul i64 %next, 7
  ret i64 %r
}

; One loop, two latches: `mid` always follows `head` and folds into it, but `tail` does not,
; since `mid` can go back to `head` without passing `tail`.
; MAP-LABEL: function two_latches
; MAP-NEXT: block 0 2 4b28d950631757d2{{$}}
; MAP-NEXT: block 1 2 513fd0dd74d3ebd4{{$}}
; MAP-NEXT: block 2 2 598043878dcd01c8 into 1
; MAP-NEXT: block 3 3 f26c7e89b08a44ed{{$}}
; MAP-NEXT: block 4 2 317207b960ff935c into 0
; CHECK-LABEL: define i64 @two_latches(
; CHECK: head:
; CHECK: add i64 %vemt.fuel.0, 4
; CHECK-NEXT: xor i64 %vemt.signature.0, 630384491791051292
; CHECK: mid:
; CHECK-NEXT: icmp
; CHECK-NEXT: br
; CHECK: tail:
; CHECK-NEXT: add i64 %0, 3
; CHECK-NEXT: xor i64 %1, -978267889208769299
define i64 @two_latches(i64 %n) {
entry:
  %start = mul i64 %n, 3
  br label %head
head:
  %i = phi i64 [ %start, %entry ], [ %i1, %mid ], [ %i2, %tail ]
  %i1 = add i64 %i, 1
  br label %mid
mid:
  %c = icmp ult i64 %i1, 10
  br i1 %c, label %head, label %tail
tail:
  %i2 = add i64 %i1, 2
  %d = icmp ult i64 %i2, %n
  br i1 %d, label %head, label %exit
exit:
  %r = mul i64 %i2, 7
  ret i64 %r
}
