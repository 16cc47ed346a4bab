; Deferred commits. An internal return adds its locals to the thread's pair and copies the sums
; into the committed words; only pending fuel beyond the thread's room takes the cold commit,
; which keeps every register but r11, is called from assembly that steps over the red zone (so
; that the function needs no frame for it) and returns by itself. A function the host may call takes
; the room at its entry and commits in full at its return. Before a call that may leave the
; module, what the returns committed is published; a request to the shared allocator is none.

declare void @outside()

; CHECK-DAG: @__vemt_thread_meters = external hidden thread_local(initialexec) global { i64, i64, i64, i64, i64 }

; CHECK-LABEL: define internal i64 @helper(
; CHECK: [[PENDING:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[FUEL:%.*]] = add i64 [[PENDING]], 3
; CHECK-NEXT: store i64 [[FUEL]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[SIGNED:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[SIG:%.*]] = xor i64 [[SIGNED]], {{-?[0-9]+}}
; CHECK-NEXT: store i64 [[SIG]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[ROOM:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 4)
; CHECK-NEXT: [[OVER:%.*]] = icmp sgt i64 [[FUEL]], [[ROOM]]
; CHECK-NEXT: br i1 [[OVER]], label %[[COLD:.*]], label %[[KEEP:.*]], !prof
; CHECK: [[COLD]]:
; CHECK-NEXT: call void asm sideeffect "lea -128(%rsp), %rsp{{.*}}call __vemt_commit_from_any_stack{{.*}}lea 128(%rsp), %rsp", "~{r11},~{memory},~{dirflag},~{fpsr},~{flags}"()
; CHECK-NEXT: ret i64 %b
; CHECK: [[KEEP]]:
; CHECK-NEXT: store i64 [[FUEL]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: store i64 [[SIG]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 3)
; CHECK-NEXT: ret i64 %b
; CHECK-NOT: atomicrmw
; MAP-LABEL: function helper
; MAP-NEXT: block 0 3
define internal i64 @helper(i64 %x) {
  %a = mul i64 %x, 3
  %b = add i64 %a, 1
  ret i64 %b
}

; Nothing entered since the call: the pair is tested and copied, not stored back.
; CHECK-LABEL: define internal void @after_call(
; CHECK: call void @callee()
; CHECK-NEXT: [[PENDING:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[SIGNED:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 4)
define internal void @after_call() {
  call void @callee()
  ret void
}

define internal void @callee() {
  ret void
}

; A call out of the module: the flush, then the publication of what the returns committed,
; when there is any.
; CHECK-LABEL: define internal void @calls_out(
; CHECK: store i64 {{%.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[FUEL:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 2)
; CHECK-NEXT: [[SIG:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 3)
; CHECK-NEXT: [[ANY:%.*]] = or i64 [[FUEL]], [[SIG]]
; CHECK-NEXT: [[SOME:%.*]] = icmp ne i64 [[ANY]], 0
; CHECK-NEXT: br i1 [[SOME]], label %[[PUBLISH:.*]], label %[[CALL:.*]]
; CHECK: [[PUBLISH]]:
; CHECK-NEXT: call void @__vemt_publish_committed()
; CHECK: [[CALL]]:
; CHECK-NEXT: call void @outside()
define internal void @calls_out(i64 %x) {
  %a = mul i64 %x, 3
  call void @outside()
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

; The host may call it: the room at the entry, a full commit at the return, as is one whose
; address is taken.
; CHECK-LABEL: define i64 @exported(
; CHECK: call void @__vemt_take_room()
; CHECK-NEXT: call void @after_call()
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret i64
; CHECK-LABEL: define internal void @address_taken(
; CHECK-NEXT: call void @__vemt_take_room()
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret void
define i64 @exported(i64 %x) {
  call void @after_call()
  call void @calls_out(i64 %x)
  %c = call i64 @helper(i64 %x)
  %d = call i64 @reads_budget()
  store void ()* @address_taken, void ()** @slot
  ret i64 %c
}

@slot = global void ()* null

define internal void @address_taken() {
  ret void
}
