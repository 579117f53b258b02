"""Quantum k-means: k-means clustering in the plane with circuit-computed distances."""

import matplotlib.pyplot as plt
import numpy as np
from pybelmora import CPUQVM  # noqa: F401

from pytorvane.nn.module import Module, Parameter  # noqa: F401
from pytorvane.tensor import tensor  # noqa: F401

from .circuit import QCentroidsCircuits


class QCentroids:
    """Quantum K-means clustering algorithm.

    Example::

        from pytorvane.qnn.qcentroids.QCentroids import QCentroids

        QCentroids(k=3, epoch=5, num_qubits=3).run()
    """

    def __init__(self, k=3, epoch=5, num_qubits=3):
        """
        :param k: number of clusters (centroids) to partition the data into.
        :param epoch: number of iterations the algorithm runs.
        :param num_qubits: number of qubits of the circuit that computes the
            distances between data points and centroids.
        """
        self.k = k
        self.epoch = epoch
        self.qcentroids_circuits = QCentroidsCircuits(num_qubits)

    def initialize_centers(self, points):
        """``self.k`` rows of ``points`` drawn at random, with replacement."""
        idx = np.random.randint(points.shape[0], size=self.k)
        return points[idx, :]

    def find_nearest_neighbour(self, points, centroids):
        """The index of the nearest centroid of every point (the lowest index among equals)."""
        n, k = points.shape[0], centroids.shape[0]
        labels = np.zeros([n], dtype=points.dtype)
        for i in range(n):
            best, ind = 10000, 0
            for j in range(k):
                d = self.qcentroids_circuits.run(points[i, :], centroids[j, :])
                if d < best:
                    best, ind = d, j
            labels[i] = ind
        return labels

    def find_centroids(self, points, centers):
        """The mean point of every label 0 .. max(label)."""
        k = int(np.max(centers)) + 1
        centroids = np.zeros([k, 2], dtype=points.dtype)
        for i in range(k):
            mask = centers == i
            centroids[i, 0] = np.mean(points[:, 0][mask])
            centroids[i, 1] = np.mean(points[:, 1][mask])
        return centroids

    def preprocess(self, points):
        """Every coordinate v mapped in place to (v + 15) / (30 sqrt 2); returns ``points``."""
        n = len(points)
        s = 30 * np.sqrt(2)
        for i in range(n):
            points[i] += 15
            points[i] /= s
        return points

    def draw_plot(self, points, centroids=None, label=True):
        """Scatter plot of the points and, when given, the centroids, with a legend."""
        plt.scatter(points[:, 0], points[:, 1], c="blue", label="Data points")
        if centroids is not None:
            plt.scatter(centroids[:, 0], centroids[:, 1], c="red", marker="x", label="Centroids")
        plt.legend()
        plt.show()

    def run(self, n=100, std=2):
        """Cluster ``n`` generated points for ``self.epoch`` iterations and show the data and the result."""
        points, o_centers = self.get_data(n, self.k, std)
        original = points.copy()
        points = self.preprocess(points)
        centroids = self.initialize_centers(points)
        plt.figure()
        plt.title("Original Data")
        self.draw_plot(original, o_centers)
        for i in range(self.epoch):
            print("Iteration " + str(i + 1))
            labels = self.find_nearest_neighbour(points, centroids)
            centroids = self.find_centroids(points, labels)
        plt.figure()
        plt.title("Result after {} iterations".format(self.epoch))
        self.draw_plot(points, centroids)

    def get_data(self, n, k, std):
        """``n`` points drawn around ``k`` uniform centres in [0, 10)^2 with spread ``std``."""
        centres = np.random.rand(k, 2) * 10
        points = []
        for _ in range(n):
            c = np.random.randint(k)
            points.append(centres[c] + np.random.randn(2) * std)
        return np.array(points), centres
