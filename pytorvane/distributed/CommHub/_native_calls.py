"""The calls of the communication controller into the native NCCL
communicator (``pytorvane.ncclbridge``): every native call passes through one
of these wrappers, on the controller's own communicator or, for the
asynchronous calls with a group, on the group's split sub-controller."""

from pytorvane.distributed.CommHub.utils import _get_pg_comm


class _NativeCalls:
    """Mixed into the controller, which gives ``comm_wrapper`` (its native
    communicator), ``_bridge()`` (the native module) and ``_check_tensor_gpu``."""

    def _ncclAllreduce(self, op_):
        self._bridge().NCCLAllReduce(self.comm_wrapper, op_)

    def _async_call(self, name, group, async_op, *args):
        chosen = _get_pg_comm(self, group)
        work = getattr(self._bridge(), name)(chosen.comm_wrapper, *args)
        if async_op:
            return work
        work.wait()
        return None

    def _ncclBroadcastAsync(self, data, root, group=None, async_op=False):
        assert data.is_contiguous()
        return self._async_call("NCCLBroadcastAsync", group, async_op, data, root)

    def _ncclReduceAsync(self, data, root, op_, group=None, async_op=False):
        assert data.is_contiguous()
        return self._async_call("NCCLReduceAsync", group, async_op, data, root, op_)

    def _ncclAllreduceAsync(self, data, op_, group=None, async_op=False):
        assert data.is_contiguous()
        return self._async_call("NCCLAllReduceAsync", group, async_op, data, op_)

    def _ncclAllGatherAsync(self, Recvdata, SendData, group=None, async_op=False):
        assert SendData.is_contiguous()
        assert Recvdata.is_contiguous()
        return self._async_call("NCCLAllGatherAsync", group, async_op, Recvdata, SendData)

    def _ncclRecvAsync(self, t, src, async_op=False):
        assert t.is_contiguous()
        return self._async_call("NCCLRecvAsync", None, async_op, t, src)

    def _ncclSendAsync(self, t, dest, async_op=False):
        assert t.is_contiguous()
        return self._async_call("NCCLSendAsync", None, async_op, t, dest)

    def _ncclReduce(self, rank_, op_):
        self._bridge().NCCLReduce(self.comm_wrapper, rank_, op_)

    def _ncclBroadcast(self, rank_):
        self._bridge().NCCLBroadcast(self.comm_wrapper, rank_)

    def _ncclAllgather(self, Recvdata):
        self._bridge().NCCLAllGather(self.comm_wrapper, Recvdata)

    def _ncclSend(self, send, peer):
        self._bridge().NCCLSend(self.comm_wrapper, send, peer)

    def _ncclSendrecv(self, send, dest, recv, source):
        self._bridge().NCCLSendRecv(self.comm_wrapper, send, dest, recv, source)

    def _ncclRecv(self, recv, peer):
        self._bridge().NCCLRecv(self.comm_wrapper, recv, peer)

    def _ncclAllreduceGroup(self, op_, color):
        self._bridge().NCCLAllReduceGroup(self.comm_wrapper, op_, color)

    def _ncclReduceGroup(self, rank_, op_, color):
        self._bridge().NCCLReduceGroup(self.comm_wrapper, rank_, op_, color)

    def _ncclAllgatherGroup(self, Recvdata, color):
        self._bridge().NCCLAllGatherGroup(self.comm_wrapper, Recvdata, color)

    def _ncclBroadcastGroup(self, rank_, color):
        self._bridge().NCCLBroadcastGroup(self.comm_wrapper, rank_, color)

    def _ncclCudaStreamSynchronize(self):
        self._bridge().NCCLcudaStreamSynchronize(self.comm_wrapper)

    def _ncclCudaDeviceSynchronize(self):
        self._bridge().NCCLcudaDeviceSynchronize(self.comm_wrapper)

    def _ncclCommSplit(self, src, color, key=None):
        """Split ``src``'s communicator into this controller's by ``color``,
        ranking the members by ``key`` (by default their rank in ``src``)."""
        self._bridge().NCCLCommSplit(self.comm_wrapper, src.comm_wrapper, color, key)

    def _ncclSetSend(self, send):
        self._check_tensor_gpu(send)
        self._bridge().setNCClCommSendData(self.comm_wrapper, send)

    def _ncclCommInit(self):
        self._bridge().NCCLCommInitRank(self.comm_wrapper)
