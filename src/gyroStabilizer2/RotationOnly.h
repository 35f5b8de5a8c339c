// Rotation helpers on Eigen's fixed-size types and rotation-only solvers with a RANSAC driver:
// the rotation R with R * f2[i] ~ f1[i] between two sets of corresponding unit directions.
#pragma once

#include <Eigen/Core>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "GyroData.h"

namespace ksv {

using Vectors3d = std::vector<Eigen::Vector3d>;

void so3FromTwoVecN(const Eigen::Vector3d& a, const Eigen::Vector3d& b, Eigen::Matrix3d& R);
void so3FromMu(const Eigen::Vector3d& w, Eigen::Matrix3d& R);
void toCrossMatrix(const Eigen::Vector3d& v, Eigen::Matrix3d& M);
void RemoveYawRotations(const Eigen::Matrix3d& M, const Eigen::Vector3d& d, Eigen::Matrix3d& out);
void AlignGyroParams(Eigen::Vector3d& a, Eigen::Vector3d& b, Eigen::Matrix3d& M1, Eigen::Matrix3d& M2,
                     Stabilizer::GYROTYPE type);
Eigen::Matrix3d arun(const Eigen::MatrixXd& H);
Eigen::Matrix3d rotationOnly(const Vectors3d& f1, const Vectors3d& f2, const std::vector<int>& indices);
Eigen::Matrix3d centredRotationOnly(const Vectors3d& f1, const Vectors3d& f2,
                                    const std::vector<int>& indices);
Eigen::Matrix3d twopt_rotationOnly(const Vectors3d& f1, const Vectors3d& f2, int i, int j);
Eigen::Matrix3d twopt_centredRotationOnly(const Vectors3d& f1, const Vectors3d& f2, int i, int j);
void getSelectedDistancesToModel(const Eigen::Matrix3d& R, const Vectors3d& f1, const Vectors3d& f2,
                                 const std::vector<int>& indices, std::vector<double>& out);
// False (R untouched, inliers empty) when no sample matched any correspondence or there are fewer
// than two correspondences.
bool RotationOnlyRansac(const Vectors3d& f1, const Vectors3d& f2, Eigen::Matrix3d& R,
                        std::vector<int>& inliers, double threshold, int maxIterations, int centre);

// The random source of the RANSAC driver: a Mersenne Twister seeded with the time in seconds unless
// a seed is given (tests give one to make draws repeatable).
class rand {
 public:
  rand();
  explicit rand(unsigned seed);
  int operator()() { return generator(); }

  std::mt19937 engine;
  std::shared_ptr<std::uniform_int_distribution<int>> distribution;
  std::shared_ptr<std::function<int()>> generatorPtr;

 private:
  int generator() { return (*generatorPtr)(); }
};

}  // namespace ksv
