; Deferred commits. An internal function takes what its caller has pending in two trailing
; arguments; its return takes its fuel from what is left of the thread's room, storing the
; difference before it tests the sign, and adds its constants to the committed signature. Only
; fuel beyond the room takes the cold commit, which first gives the fuel back to the room, with
; the return's amounts in the pair. The cold commit keeps every register but r11, is called
; from assembly that steps over the red zone (so that the function needs no frame for it) and
; returns by itself. A function the host may call takes the room at its entry and commits in
; full at its return. Before a call that may leave the module, what the returns committed is
; published, and the locals are flushed into the pair, which they take back after the call; a
; request to the shared allocator is no such call.

declare void @outside()

; CHECK-DAG: @__vemt_thread_meters = external hidden thread_local(initialexec) global { i64, i64, i64, i64, i64, i64 }
; CHECK-DAG: define internal void @__vemt_code_begin()

; CHECK-LABEL: define internal i64 @helper(i64 %x, i64 %vemt.pending.fuel, i64 %vemt.pending.signature)
; CHECK: [[FUEL:%.*]] = add i64 %vemt.pending.fuel, 3
; CHECK-NEXT: [[SIG:%.*]] = xor i64 %vemt.pending.signature, {{-?[0-9]+}}
; CHECK-NEXT: [[ROOM:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[CHARGED:%.*]] = freeze i64 [[FUEL]]
; CHECK-NEXT: [[LEFT:%.*]] = sub i64 [[ROOM]], [[CHARGED]]
; CHECK-NEXT: store i64 [[LEFT]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[OVER:%.*]] = icmp slt i64 [[LEFT]], 0
; CHECK-NEXT: br i1 [[OVER]], label %[[COLD:.*]], label %[[KEEP:.*]], !prof
; CHECK: [[COLD]]:
; CHECK-NEXT: [[OVERDRAWN:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[GIVEN_BACK:%.*]] = add i64 [[OVERDRAWN]], [[FUEL]]
; CHECK-NEXT: store i64 [[GIVEN_BACK]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[FLUSHED:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[TO_PAIR:%.*]] = add i64 [[FLUSHED]], [[FUEL]]
; CHECK: store i64 [[TO_PAIR]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: store i64 {{%.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: call void asm sideeffect "lea -128(%rsp), %rsp{{.*}}call __vemt_commit_from_any_stack{{.*}}lea 128(%rsp), %rsp", "~{r11},~{memory},~{dirflag},~{fpsr},~{flags}"()
; CHECK-NEXT: ret i64 %b
; CHECK: [[KEEP]]:
; CHECK-NEXT: [[SIGNED:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 3)
; CHECK-NEXT: [[SIGNS:%.*]] = xor i64 [[SIGNED]], [[SIG]]
; CHECK-NEXT: store i64 [[SIGNS]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 3)
; CHECK-NEXT: ret i64 %b
; CHECK-NOT: atomicrmw
; MAP-LABEL: function helper
; MAP-NEXT: block 0 3
define internal i64 @helper(i64 %x) {
  %a = mul i64 %x, 3
  %b = add i64 %a, 1
  ret i64 %b
}

; The call hands the pending amounts over; nothing entered since: the room is tested, and
; nothing is stored.
; CHECK-LABEL: define internal void @after_call(
; CHECK: [[FUEL:%.*]] = add i64 %vemt.pending.fuel, 2
; CHECK-NEXT: [[SIG:%.*]] = xor i64 %vemt.pending.signature, {{-?[0-9]+}}
; CHECK-NEXT: call void @callee(i64 [[FUEL]], i64 [[SIG]])
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK: br i1 {{%.*}}, label %[[COLD:.*]], label %[[KEEP:.*]], !prof
; CHECK: [[KEEP]]:
; CHECK-NOT: store
; CHECK: ret void
define internal void @after_call() {
  call void @callee()
  ret void
}

define internal void @callee() {
  ret void
}

; A call out of the module: the flush, then the publication of what the returns committed,
; when there is any; after the call the pair goes back into the locals.
; CHECK-LABEL: define internal void @calls_out(
; CHECK: store i64 {{%.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[ROOM:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 4)
; CHECK-NEXT: [[LEFT:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[USED:%.*]] = xor i64 [[ROOM]], [[LEFT]]
; CHECK-NEXT: [[SIG:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 3)
; CHECK-NEXT: [[ANY:%.*]] = or i64 [[USED]], [[SIG]]
; CHECK-NEXT: [[SOME:%.*]] = icmp ne i64 [[ANY]], 0
; CHECK-NEXT: br i1 [[SOME]], label %[[PUBLISH:.*]], label %[[CALL:.*]]
; CHECK: [[PUBLISH]]:
; CHECK-NEXT: call void @__vemt_publish_committed()
; CHECK: [[CALL]]:
; CHECK-NEXT: call void @outside()
; CHECK-NEXT: [[BACK:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[ROOM:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[CHARGED:%.*]] = freeze i64 [[BACK]]
; CHECK-NEXT: sub i64 [[ROOM]], [[CHARGED]]
define internal void @calls_out(i64 %x) {
  %a = mul i64 %x, 3
  call void @outside()
  ret void
}

; The C library's memory and string primitives are no calls out: the pending amounts are flushed
; around them as around any call, and nothing is published.
; CHECK-LABEL: define internal i32 @compares(
; CHECK-NOT: @__vemt_publish_committed
; CHECK: call i32 @memcmp(
; CHECK-NOT: @__vemt_publish_committed
; CHECK: ret i32
define internal i32 @compares(i8* %a, i8* %b) {
  %r = call i32 @memcmp(i8* %a, i8* %b, i64 8)
  ret i32 %r
}

declare i32 @memcmp(i8*, i8*, i64)

; An unwind: the landing pad takes back what the flush before the call out left in the pair.
; CHECK-LABEL: define internal void @unwinds(
; CHECK: invoke void @outside()
; CHECK: landingpad
; CHECK-NEXT: cleanup
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
define internal void @unwinds() personality i8* null {
entry:
  invoke void @outside() to label %done unwind label %pad

done:
  ret void

pad:
  %caught = landingpad { i8*, i32 } cleanup
  call void @outside()
  resume { i8*, i32 } %caught
}

; A call through a pointer: a target inside the unit's code is named, and nothing published;
; one outside it (the host's, a library's) gets what the returns committed published first.
; Only after a call outside is the pair taken back: a function of the unit takes what was
; flushed for it at its entry and leaves the pair empty.
; CHECK-LABEL: define internal void @calls_through(
; CHECK: [[TARGET:%.*]] = ptrtoint void ()* %f to i64
; CHECK-NEXT: [[OFFSET:%.*]] = sub i64 [[TARGET]], ptrtoint (void ()* @__vemt_code_begin to i64)
; CHECK-NEXT: [[INSIDE:%.*]] = icmp ult i64 [[OFFSET]], sub (i64 ptrtoint (void ()* @__vemt_code_end to i64), i64 ptrtoint (void ()* @__vemt_code_begin to i64))
; CHECK-NEXT: [[AWAY:%.*]] = xor i1 [[INSIDE]], true
; CHECK-NEXT: br i1 [[INSIDE]], label %[[NAMED:.*]], label %[[OUTSIDE:.*]]
; CHECK: [[NAMED]]:
; CHECK-NEXT: store i64 [[TARGET]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 5)
; CHECK: [[OUTSIDE]]:
; CHECK: call void @__vemt_publish_committed()
; CHECK: call void %f()
; CHECK-NEXT: br i1 [[AWAY]], label %[[TAKE:.*]], label %[[ON:.*]]
; CHECK: [[TAKE]]:
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK: [[ON]]:
; CHECK-NEXT: phi i64
define internal void @calls_through(void ()* %f) {
  call void %f()
  ret void
}

; A variadic function cannot take the amounts in arguments: its caller flushes them into the
; pair, and it takes them back at its entry.
; CHECK-LABEL: define internal void @variadic(i32 %n, ...)
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
define internal void @variadic(i32 %n, ...) {
  ret void
}

; A request to the shared allocator is no call out of the module: nothing is published at it. A
; refused request goes on to the failure handler, which is one, and what the returns committed
; goes out before it.
; CHECK-LABEL: define internal i8* @allocates(
; CHECK-NOT: @__vemt_publish_committed
; CHECK: call i8* @vemt_alloc(
; CHECK-NOT: @__vemt_publish_committed
; CHECK: call void @__vemt_publish_committed()
; CHECK-NOT: @__vemt_publish_committed
; CHECK: call void @vemt_alloc_failure(
; CHECK-NOT: @__vemt_publish_committed
; CHECK: call void @vemt_release(
; CHECK-NOT: @__vemt_publish_committed
; CHECK: ret i8*
declare i8* @vemt_alloc(i64, i64)
declare void @vemt_release(i8*, i64, i64)
declare void @vemt_alloc_failure(i64, i64)

define internal i8* @allocates(i64 %n) {
entry:
  %size = mul i64 %n, 3
  %block = call i8* @vemt_alloc(i64 %size, i64 16)
  %failed = icmp eq i8* %block, null
  br i1 %failed, label %refused, label %granted

refused:
  call void @vemt_alloc_failure(i64 %size, i64 16)
  unreachable

granted:
  call void @vemt_release(i8* %block, i64 %size, i64 16)
  ret i8* %block
}

; Module code that reads the budget reads what per-return commits leave there.
; CHECK-LABEL: define internal i64 @reads_budget(
; CHECK: call void @__vemt_publish_committed()
; CHECK: load atomic i64, i64* @__fuel_remaining monotonic
@__fuel_remaining = external global i64

define internal i64 @reads_budget() {
  %left = load atomic i64, i64* @__fuel_remaining monotonic, align 8
  ret i64 %left
}

; The host may call it, and so may module code, which names it in the thread's meters first.
; Either way its locals take back at its entry what a caller flushed for the call. Called from
; module code, it commits as an internal function does; called from outside, it takes the room
; at its entry, and at its return flushes its locals and commits in full. So does a function
; whose address is taken.
; CHECK-LABEL: define i64 @exported(
; CHECK-NEXT: vemt.caller:
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[CALLER:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 5)
; CHECK-NEXT: [[OURS:%.*]] = icmp eq i64 [[CALLER]], ptrtoint (i64 (i64)* @exported to i64)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 5)
; CHECK-NEXT: br i1 [[OURS]], label %[[BODY:.*]], label %vemt.take_room
; CHECK: vemt.take_room:
; CHECK-NEXT: call preserve_mostcc void @__vemt_take_room()
; CHECK: [[AWAY:%.*]] = xor i1 [[OURS]], true
; CHECK-NEXT: br i1 [[AWAY]], label %[[OUTSIDE:.*]], label %[[INSIDE:.*]]
; CHECK: [[OUTSIDE]]:
; CHECK-NEXT: call void @__commit_tls()
; CHECK-NEXT: ret i64 %c
; CHECK: [[INSIDE]]:
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; Its fixed-size stack slots stay in the entry block, in front of the check, where the code
; generator gives them fixed places in the frame rather than allocating them at run time.
; CHECK-LABEL: define internal void @address_taken(
; CHECK-NEXT: vemt.caller:
; CHECK-NOT: {{^[^ ]+:}}
; CHECK: %kept = alloca [4 x i64]
; CHECK-NEXT: %also_kept = alloca i64
; CHECK: icmp eq i64 {{%.*}}, ptrtoint (void ()* @address_taken to i64)
; CHECK: call preserve_mostcc void @__vemt_take_room()
; CHECK: call void @outside()
; CHECK-NEXT: [[TAKEN:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK: [[AWAY:%.*]] = xor i1 {{%.*}}, true
; CHECK-NEXT: br i1 [[AWAY]], label %[[OUTSIDE:.*]], label %[[INSIDE:.*]]
; CHECK: [[OUTSIDE]]:
; CHECK-NEXT: [[FLUSHED:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[OUT:%.*]] = add i64 [[FLUSHED]], [[TAKEN]]
; CHECK-NEXT: store i64 [[OUT]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret void
; CHECK: [[INSIDE]]:
; CHECK-NEXT: [[ROOM:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[CHARGED:%.*]] = freeze i64 [[TAKEN]]
; CHECK-NEXT: sub i64 [[ROOM]], [[CHARGED]]
define i64 @exported(i64 %x) {
  call void @after_call()
  call void @unwinds()
  call void (i32, ...) @variadic(i32 1)
  call void @calls_through(void ()* @address_taken)
  call void @calls_out(i64 %x)
  %c = call i64 @helper(i64 %x)
  %d = call i64 @reads_budget()
  store void ()* @address_taken, void ()** @slot
  ret i64 %c
}

@slot = global void ()* null

define internal void @address_taken() {
  %kept = alloca [4 x i64]
  call void @outside()
  %also_kept = alloca i64
  store volatile i64 0, i64* %also_kept
  ret void
}

; A virtual call whose slot the unit's vtables fill with functions of its own: the pointer is
; compared with each, and a match calls the function's internal twin directly, handing the
; pending amounts over. Any other target is called through the pointer as before. A twin is
; metered under its original's name: the same constants, and one entry in the block map. A
; function in another slot is not compared with, nor one in this slot that takes a pointer
; where the call passes a number.
@_ZTV5First = internal unnamed_addr constant { [4 x i8*] } { [4 x i8*] [i8* null, i8* null, i8* bitcast (i64 (i8*, i64)* @pair_first to i8*), i8* bitcast (i64 (i8*, i64)* @pair_other to i8*)] }
@_ZTV6Second = internal unnamed_addr constant { [3 x i8*] } { [3 x i8*] [i8* null, i8* null, i8* bitcast (i64 (i8*, i64)* @pair_second to i8*)] }

@_ZTV5Third = internal unnamed_addr constant { [3 x i8*] } { [3 x i8*] [i8* null, i8* null, i8* bitcast (i64 (i8*, i8*)* @pair_kind to i8*)] }

define void @make_third(i8*** %third) {
  store i8** getelementptr inbounds ({ [3 x i8*] }, { [3 x i8*] }* @_ZTV5Third, i32 0, inrange i32 0, i32 2), i8*** %third
  ret void
}

define internal i64 @pair_kind(i8* %this, i8* %p) {
  %y = ptrtoint i8* %p to i64
  ret i64 %y
}

define void @make_pair(i8*** %first, i8*** %second) {
  store i8** getelementptr inbounds ({ [4 x i8*] }, { [4 x i8*] }* @_ZTV5First, i32 0, inrange i32 0, i32 2), i8*** %first
  store i8** getelementptr inbounds ({ [3 x i8*] }, { [3 x i8*] }* @_ZTV6Second, i32 0, inrange i32 0, i32 2), i8*** %second
  ret void
}

; CHECK-LABEL: define internal i64 @pair_first(
; CHECK: xor i64 {{%.*}}, [[FIRST:-?[0-9]+]]
; CHECK-LABEL: define internal i64 @pair_first.vemt.direct(i8* %this, i64 %x, i64 %vemt.pending.fuel, i64 %vemt.pending.signature)
; CHECK-NOT: @__vemt_take_room
; CHECK: xor i64 %vemt.pending.signature, [[FIRST]]
; CHECK-NOT: @__vemt_take_room
; CHECK: ret i64
define internal i64 @pair_first(i8* %this, i64 %x) {
  %y = add i64 %x, 1
  ret i64 %y
}

; CHECK-LABEL: define internal i64 @pair_other(
; CHECK-NOT: vemt.direct
; CHECK-LABEL: define internal i64 @pair_second(
define internal i64 @pair_other(i8* %this, i64 %x) {
  %y = sub i64 %x, 1
  ret i64 %y
}

; CHECK-LABEL: define internal i64 @pair_second.vemt.direct(
define internal i64 @pair_second(i8* %this, i64 %x) {
  %y = mul i64 %x, 3
  ret i64 %y
}

; CHECK-LABEL: define internal i64 @virtual_call(
; CHECK: [[IS_FIRST:%.*]] = icmp eq i64 (i8*, i64)* [[TARGET:%.*]], @pair_first
; CHECK-NEXT: br i1 [[IS_FIRST]]
; CHECK: call i64 @pair_first.vemt.direct(i8* %object, i64 %x, i64 [[FUEL:%[^,]*]], i64 [[SIG:%[^)]*]])
; CHECK: icmp eq i64 (i8*, i64)* [[TARGET]], @pair_second
; CHECK: call i64 @pair_second.vemt.direct(i8* %object, i64 %x, i64 [[FUEL]], i64 [[SIG]])
; CHECK-NOT: @pair_other
; CHECK-NOT: @pair_kind
; CHECK: store i64 {{%.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 5)
; CHECK: call i64 [[TARGET]](i8* %object, i64 %x)
; MAP-LABEL: function pair_first
; MAP-NEXT: block 0 2
; MAP-NOT: vemt.direct
define internal i64 @virtual_call(i8* %object, i64 %x) {
  %vtable_slot = bitcast i8* %object to i64 (i8*, i64)***
  %vtable = load i64 (i8*, i64)**, i64 (i8*, i64)*** %vtable_slot
  %target = load i64 (i8*, i64)*, i64 (i8*, i64)** %vtable
  %r = call i64 %target(i8* %object, i64 %x)
  ret i64 %r
}

; Any other call through a pointer may reach the functions whose address is taken and whose
; type is the call's: a table of two handlers gives two compares. A function of another type
; is not compared with.
@handlers = internal constant [3 x i8*] [i8* bitcast (i64 (i64)* @handler_a to i8*), i8* bitcast (i64 (i64)* @handler_b to i8*), i8* bitcast (i64 (i32)* @handler_narrow to i8*)]

define internal i64 @handler_a(i64 %x) {
  %y = add i64 %x, 7
  ret i64 %y
}

define internal i64 @handler_b(i64 %x) {
  %y = shl i64 %x, 2
  ret i64 %y
}

define internal i64 @handler_narrow(i32 %x) {
  %y = zext i32 %x to i64
  ret i64 %y
}

; CHECK-LABEL: define internal i64 @calls_handler(
; CHECK: icmp eq i64 (i64)* %handler, @handler_a
; CHECK: call i64 @handler_a.vemt.direct(i64 %x, i64
; CHECK: icmp eq i64 (i64)* %handler, @handler_b
; CHECK: call i64 @handler_b.vemt.direct(i64 %x, i64
; CHECK-NOT: @handler_narrow
; CHECK: call i64 %handler(i64 %x)
define internal i64 @calls_handler(i64 (i64)* %handler, i64 %x) {
  %r = call i64 %handler(i64 %x)
  ret i64 %r
}

; Data in front of a function's code (a sanitiser's type check reads it through the pointer)
; stays with the original: the twin, which no pointer reaches, has none.
@checked_handlers = internal constant [1 x i8*] [i8* bitcast (i64 (i16)* @checked_handler to i8*)]
@checked_type = internal constant i64 0

; CHECK-LABEL: define internal i64 @checked_handler(i16 %x) prologue
; CHECK-LABEL: define internal i64 @checked_handler.vemt.direct(i16 %x, i64 %vemt.pending.fuel, i64 %vemt.pending.signature)
; CHECK-SAME: {{^}} unnamed_addr {
define internal i64 @checked_handler(i16 %x) prologue <{ i32, i32 }> <{ i32 846595819, i32 trunc (i64 sub (i64 ptrtoint (i64* @checked_type to i64), i64 ptrtoint (i64 (i16)* @checked_handler to i64)) to i32) }> {
  %y = zext i16 %x to i64
  ret i64 %y
}

define internal i64 @calls_checked(i64 (i16)* %handler, i16 %x) {
  %r = call i64 %handler(i16 %x)
  ret i64 %r
}

; A call compares its pointer with at most eight functions: eight handlers of one type give
; eight compares, nine of another give none, and the call goes through the pointer as before.
@bytes = internal constant [8 x i8 (i8)*] [i8 (i8)* @byte_0, i8 (i8)* @byte_1, i8 (i8)* @byte_2, i8 (i8)* @byte_3, i8 (i8)* @byte_4, i8 (i8)* @byte_5, i8 (i8)* @byte_6, i8 (i8)* @byte_7]
@words = internal constant [9 x i16 (i16)*] [i16 (i16)* @word_0, i16 (i16)* @word_1, i16 (i16)* @word_2, i16 (i16)* @word_3, i16 (i16)* @word_4, i16 (i16)* @word_5, i16 (i16)* @word_6, i16 (i16)* @word_7, i16 (i16)* @word_8]

define internal i8 @byte_0(i8 %x) {
  %y = add i8 %x, 1
  ret i8 %y
}

define internal i8 @byte_1(i8 %x) {
  %y = add i8 %x, 2
  ret i8 %y
}

define internal i8 @byte_2(i8 %x) {
  %y = add i8 %x, 3
  ret i8 %y
}

define internal i8 @byte_3(i8 %x) {
  %y = add i8 %x, 4
  ret i8 %y
}

define internal i8 @byte_4(i8 %x) {
  %y = add i8 %x, 5
  ret i8 %y
}

define internal i8 @byte_5(i8 %x) {
  %y = add i8 %x, 6
  ret i8 %y
}

define internal i8 @byte_6(i8 %x) {
  %y = add i8 %x, 7
  ret i8 %y
}

define internal i8 @byte_7(i8 %x) {
  %y = add i8 %x, 8
  ret i8 %y
}

define internal i16 @word_0(i16 %x) {
  %y = add i16 %x, 1
  ret i16 %y
}

define internal i16 @word_1(i16 %x) {
  %y = add i16 %x, 2
  ret i16 %y
}

define internal i16 @word_2(i16 %x) {
  %y = add i16 %x, 3
  ret i16 %y
}

define internal i16 @word_3(i16 %x) {
  %y = add i16 %x, 4
  ret i16 %y
}

define internal i16 @word_4(i16 %x) {
  %y = add i16 %x, 5
  ret i16 %y
}

define internal i16 @word_5(i16 %x) {
  %y = add i16 %x, 6
  ret i16 %y
}

define internal i16 @word_6(i16 %x) {
  %y = add i16 %x, 7
  ret i16 %y
}

define internal i16 @word_7(i16 %x) {
  %y = add i16 %x, 8
  ret i16 %y
}

define internal i16 @word_8(i16 %x) {
  %y = add i16 %x, 9
  ret i16 %y
}

; CHECK-LABEL: define internal i8 @calls_byte(
; CHECK-COUNT-8: icmp eq i8 (i8)* %handler, @byte_
; CHECK: call i8 @byte_7.vemt.direct(i8 %x, i64
; CHECK: call i8 %handler(i8 %x)
define internal i8 @calls_byte(i8 (i8)* %handler, i8 %x) {
  %r = call i8 %handler(i8 %x)
  ret i8 %r
}

; CHECK-LABEL: define internal i16 @calls_word(
; CHECK-NOT: icmp eq i16 (i16)*
; CHECK: call i16 %handler(i16 %x)
define internal i16 @calls_word(i16 (i16)* %handler, i16 %x) {
  %r = call i16 %handler(i16 %x)
  ret i16 %r
}
; A twin holds its original's calls, and those call twins too: a function that calls itself
; through a pointer (a recursive std::function) does so directly in both copies.
@chain = internal global i32 (i32)* @chained

; CHECK-LABEL: define internal i32 @chained(i32 %x) {
; CHECK: icmp eq i32 (i32)* %next, @chained
; CHECK: call i32 @chained.vemt.direct(i32 %x, i64
; CHECK-LABEL: define internal i32 @chained.vemt.direct(i32 %x, i64 %vemt.pending.fuel, i64 %vemt.pending.signature)
; CHECK: icmp eq i32 (i32)* %next, @chained
; CHECK: call i32 @chained.vemt.direct(i32 %x, i64
define internal i32 @chained(i32 %x) {
  %next = load i32 (i32)*, i32 (i32)** @chain
  %y = call i32 %next(i32 %x)
  ret i32 %y
}

; The unit's code ends with the bound that calls through pointers are tested against.
; CHECK: define internal void @__vemt_code_end()
